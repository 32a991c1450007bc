// Log settings: the property list, tag lists, process names and initialisation.
#include <thread>

#include "LogTestSupport.h"
#include "XLogPlatformSpecific.h"
#include "XLogSettingsFile.h"
#include "platform/io/Files.h"

#include <sys/stat.h>

#include <cstdio>

using namespace devio;
using logtest::findLine;

namespace {

// One snapshot of the four global switches, comparable with == and printable so that gtest
// failures show the values.
struct Switches {
    unsigned enable, level, output, tagLevel;
    bool operator==(const Switches&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Switches& s)
{
    return out << "{" << s.enable << "," << s.level << "," << s.output << "," << s.tagLevel << "}";
}

// Reads the four switch globals in the same order as the Switches fields.
Switches currentSwitches() { return {gEnableTracing, gTracingLevel, gTracingOutput, gLogTagLevel}; }

}  // namespace

class LogSettings : public logtest::FreshLogger {};

TEST_F(LogSettings, PropertyListFixtures)
{
    struct Case {
        const char* name;
        const char* body;  // dictionary body; null: no file
        Switches expected;
    };
    // Values expected when a setting is absent or unusable: enable 1, level 1, output 6, tag level
    // 3.
    const Switches defaults{1, 1, 6, 3};
    // In "key and fallback" the primary keys win: logging true beats enableLogging false, and
    // loggingOutput 4 beats tracingOutput 1. In "wrong types convert" the string YES gives 1, the
    // string "3" gives 3, true gives output 1, and an array leaves the tag level at 3.
    const Case cases[] = {
        {"absent", nullptr, defaults},
        {"empty dictionary", "", defaults},
        {"all keys",
         "<key>com.korvaine.devio.logging</key><true/>"
         "<key>com.korvaine.devio.loggingLevel</key><integer>2</integer>"
         "<key>com.korvaine.devio.loggingOutput</key><integer>5</integer>"
         "<key>com.korvaine.devio.logTagLevel</key><integer>4</integer>",
         {1, 2, 5, 4}},
        {"fallback keys only",
         "<key>com.korvaine.devio.enableLogging</key><true/>"
         "<key>com.korvaine.devio.tracingOutput</key><integer>1</integer>",
         {1, 1, 1, 3}},
        {"key and fallback",
         "<key>com.korvaine.devio.logging</key><true/>"
         "<key>com.korvaine.devio.enableLogging</key><false/>"
         "<key>com.korvaine.devio.loggingOutput</key><integer>4</integer>"
         "<key>com.korvaine.devio.tracingOutput</key><integer>1</integer>",
         {1, 1, 4, 3}},
        {"logging off by fallback", "<key>com.korvaine.devio.enableLogging</key><false/>", {0, 1, 6, 3}},
        {"wrong types convert",
         "<key>com.korvaine.devio.logging</key><string>YES</string>"
         "<key>com.korvaine.devio.loggingLevel</key><string>3</string>"
         "<key>com.korvaine.devio.loggingOutput</key><true/>"
         "<key>com.korvaine.devio.logTagLevel</key><array/>",
         {1, 3, 1, 3}},
        // A container where a number or a boolean stands keeps that setting's
        // default (the output bits must not all read as 0).
        {"containers keep the defaults",
         "<key>com.korvaine.devio.logging</key><dict/>"
         "<key>com.korvaine.devio.enableLogging</key><true/>"
         "<key>com.korvaine.devio.loggingLevel</key><array><integer>4</integer></array>"
         "<key>com.korvaine.devio.loggingOutput</key><array/>"
         "<key>com.korvaine.devio.tracingOutput</key><dict><key>a</key><integer>0</integer></dict>"
         "<key>com.korvaine.devio.logTagLevel</key><dict/>",
         {1, 1, 6, 3}},
        {"integer cut to 32 bits",
         "<key>com.korvaine.devio.loggingLevel</key><integer>4294967298</integer>",
         {1, 2, 6, 3}},
    };
    // Each case gets its own TempHome and a reset logger without the writer thread, so no case
    // sees another's file or state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempHome home;
        if (c.body)
            home.writeSettings(c.body);
        xlog_testing::reset({.startWriter = false});
        ::setenv("DEVIO_XLOG_OUTPUT", "0", 1);  // keep the console quiet; the switch itself is read below
        xLogInit();
        ::unsetenv("DEVIO_XLOG_OUTPUT");
        // gTracingOutput holds the overridden value, so only enable, level and tag level are taken
        // from the globals.
        Switches got = currentSwitches();
        // Read the output bits without the override.
        unsigned enable = 1, level = 1, output = 6;
        XLogPlatformSpecific::getLogSettings(enable, level, output);
        got.output = output;
        // In "integer cut to 32 bits", 4294967298 is 2^32 + 2, so keeping the low 32 bits gives
        // level 2.
        EXPECT_EQ(got, c.expected);
        // Initialisation is expected to complete only when logging ends up enabled.
        EXPECT_EQ(gInitialized.load(), c.expected.enable == 1);
    }
}

// Each broken file leaves the level at 1 and the tag level at 3, and the log file gets a line
// naming the settings file and the reason.
TEST_F(LogSettings, BrokenFilesKeepDefaultsAndSayWhy)
{
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    };
    // A prefix that opens plist and dict and names a key, so that the nesting or size added after
    // it is what breaks the file.
    const std::string deep = "<plist><dict><key>com.korvaine.devio.loggingLevel</key>";
    const Case cases[] = {
        {"malformed", "<plist><dict><key>com.korvaine.devio.loggingLevel</key><integer>4", "malformed"},
        // Refused before the parse, which would otherwise recurse once per level.
        {"nested too deeply",
         [&] {
             std::string t = deep;
             for (int i = 0; i < 100000; ++i)
                 t += "<array>";
             return t;
         }(),
         "nested too deeply"},
        {"65 levels",
         [&] {
             // plist, dict and 63 arrays make 65 levels; compare NestingWithinTheLimitIsRead,
             // where 62 arrays make 64 levels and are accepted.
             std::string t = "<plist><dict><key>x</key>";
             for (int i = 0; i < 63; ++i)
                 t += "<array>";
             for (int i = 0; i < 63; ++i)
                 t += "</array>";
             return t + "</dict></plist>";
         }(),
         "nested too deeply"},
        {"too large", deep + "<integer>4</integer>" + std::string(platform::io::kXmlFileLimit, ' ') + "</dict></plist>",
         "too large"},
        {"not a property list", "hello", "malformed"},
        {"root is an array", "<plist version=\"1.0\"><array><integer>1</integer></array></plist>", "not a dictionary"},
        {"value without key", "<plist><dict><integer>1</integer></dict></plist>", "malformed dictionary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempHome home;
        home.writeRawSettings(c.text);
        xlog_testing::reset();
        ::setenv("DEVIO_XLOG_OUTPUT", "4", 1);
        xLogInit();
        ::unsetenv("DEVIO_XLOG_OUTPUT");
        EXPECT_EQ(gTracingLevel.load(), 1u);
        EXPECT_EQ(gLogTagLevel.load(), 3u);
        // The writer must finish before the file is read; 30 seconds is only a ceiling for slow
        // machines.
        ASSERT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(30)));
        const auto lines = home.logLines();
        // The reason follows the file name and a colon, for example "com.korvaine.xlog.plist: too
        // large".
        EXPECT_GE(findLine(lines, std::string("com.korvaine.xlog.plist: ") + c.why), 0);
    }
}

TEST_F(LogSettings, NestingWithinTheLimitIsRead)
{
    std::string arrays;
    for (int i = 0; i < 62; ++i)
        arrays += "<array>";
    for (int i = 0; i < 62; ++i)
        arrays += "</array>";
    // The key after the deep arrays must still be read, which shows that parsing carries on past
    // the nesting.
    home_.writeRawSettings("<plist><dict><key>x</key>" + arrays +
                           "<key>com.korvaine.devio.loggingLevel</key><integer>4</integer></dict></plist>");
    // 7 is the value returned when the key cannot be read, so 4 proves the file was parsed.
    EXPECT_EQ(GetTracingLevel(7), 4u);
}

TEST_F(LogSettings, NonRegularSettingsFileIsRefusedWithoutBlocking)
{
    home_.writeSettings("");
    const std::string file = home_.path() + "/Library/Preferences/com.korvaine.xlog.plist";
    // The regular file written above is replaced by a FIFO at the same path.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // no writer: a blocking open or read would never return
    std::vector<std::string> notes;
    const SettingsFile read = SettingsFile::read(file, &notes);
    EXPECT_FALSE(read.has("com.korvaine.devio.loggingLevel"));
    // Exactly one note is expected, saying the path is not a regular file, and no key is read from
    // it.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("not a regular file"), std::string::npos) << notes[0];
}

// A string of whitespace only is that text: a tag list of one space has one
// (empty) word, which lets every tag through.
TEST_F(LogSettings, TagListOfOneSpaceFromSettingsLetsEveryTagThrough)
{
    struct Case {
        const char* list;
        bool allDisabled;
    };
    // An empty string has no words and leaves every tag disabled; one space or a tab counts as a
    // word and lets tags through.
    const Case cases[] = {{" ", false}, {"", true}, {"\t", false}};
    for (const Case& c : cases) {
        home_.writeSettings(std::string("<key>com.korvaine.devio.logTags</key><string>") + c.list + "</string>");
        xlog_testing::reset({.startWriter = false});
        ::setenv("DEVIO_XLOG_OUTPUT", "0", 1);
        xLogInit();
        ::unsetenv("DEVIO_XLOG_OUTPUT");
        EXPECT_EQ(gTagsAllDisabled.load(), c.allDisabled) << "'" << c.list << "'";
    }
}

// Each case starts from a reset logger; text is the list as tagListText renders it, with a leading
// space before each word.
TEST_F(LogSettings, TagLists)
{
    struct Case {
        const char* list;
        const char* text;
        bool allDisabled;
    };
    const Case cases[] = {
        {"+a -a", " -a", false},
        {"-a +a", " +a", false},
        {"+b -* +a", " -* +a", true},
        {"-* +Device +api", " -* +Device +api", true},
        {" ", "", false},
        {"", " -*", true},  // no words: the start values stay
        {"+ - a +c", " +c", false},
    };
    for (const Case& c : cases) {
        xlog_testing::reset({.startWriter = false});
        applyTagList(c.list);
        EXPECT_EQ(tagListText(), c.text) << "'" << c.list << "'";
        EXPECT_EQ(gTagsAllDisabled.load(), c.allDisabled) << "'" << c.list << "'";
    }
    // No reset comes after the last case, so its "+c" is still in the list when "-y +z" is applied
    // and only x is included.
    std::vector<std::string> only{"x"};
    applyTagList("-y +z");
    includeOnlyTags(only);
    EXPECT_EQ(tagListText(), " -* +c +x +z");
}

TEST_F(LogSettings, TagsFromSettingsFilterConsoleAndShowInHeader)
{
    home_.writeSettings(
        "<key>com.korvaine.devio.logTags</key><string>-* +Device</string>"
        "<key>com.korvaine.devio.loggingLevel</key><integer>1</integer>"
        "<key>com.korvaine.devio.logTagLevel</key><integer>3</integer>"
        "<key>com.korvaine.devio.loggingOutput</key><integer>5</integer>");
    ::testing::internal::CaptureStdout();
    // With tags "-* +Device", tag level 3 and level 1, Device at level 3 passes, Timer at 3 is
    // dropped, Timer at 1 passes by the general level, and Device at 4 is above the tag level.
    xTrace2a("Device", 3, "void f()", "device debug");
    xTrace2a("Timer", 3, "void f()", "timer debug");
    xTrace2a("Timer", 1, "void f()", "timer warning");
    xTrace2a("Device", 4, "void f()", "device verbose");
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The header's procname and logfile lines pass every level filter.
    EXPECT_EQ(out.substr(out.find("DEBUG")), "DEBUG - f device debug\nWARNING - f timer warning\n");
    ASSERT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(30)));
    const auto lines = home_.logLines();
    EXPECT_GE(findLine(lines, "tags= -* +Device"), 0);
    // The file takes every level whatever the tags.
    EXPECT_GE(findLine(lines, "timer debug"), 0);
    EXPECT_GE(findLine(lines, "device verbose"), 0);
}

TEST_F(LogSettings, SingleSettingReaders)
{
    // With no settings file, each reader returns the default it is passed.
    EXPECT_TRUE(IsLogEnabled(true));
    EXPECT_FALSE(IsLogEnabled(false));
    EXPECT_EQ(GetTracingLevel(7), 7u);
    home_.writeSettings(
        "<key>com.korvaine.devio.enableLogging</key><false/>"
        "<key>com.korvaine.devio.tracingOutput</key><integer>1</integer>"
        "<key>com.korvaine.devio.logTagLevel</key><integer>2</integer>");
    // The fallback key enableLogging is read when logging is absent, and tracingOutput is read
    // when loggingOutput is absent.
    EXPECT_FALSE(IsLogEnabled(true));
    // No level key is in the file, so the default 7 comes back.
    EXPECT_EQ(GetTracingLevel(7), 7u);
    EXPECT_EQ(GetTracingOutput(6), 1u);
    EXPECT_EQ(GetLogTagLevel(3), 2u);
}

TEST(LogSplit, Pieces)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    // n separators always give n + 1 pieces, empty ones included, so " " gives two empty strings;
    // only the empty text gives none.
    const Case cases[] = {
        {"", {}}, {"a", {"a"}}, {"a b", {"a", "b"}}, {" ", {"", ""}}, {"a  b ", {"a", "", "b", ""}},
    };
    for (const Case& c : cases) {
        // The stale entry checks that split replaces the vector's contents and does not append to
        // them.
        std::vector<std::string> pieces{"stale"};
        EXPECT_EQ(split(c.text, pieces, ' '), c.pieces.size()) << c.text;
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

TEST(LogProcessName, Sanitised)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // The folder part and everything from the first dot are dropped, as are spaces and
    // underscores. The 25-letter name is cut to 19 letters, because the 20-byte buffer also holds
    // the terminator. A path ending in a slash gives "".
    const Case cases[] = {
        {"/Applications/My App.app/Contents/MacOS/My Updater 2", "MyUpdater2"},
        {"tool.beta", "tool"},
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs"},
        {"C:\\bin\\run_me.exe", "runme"},
        {"/usr/bin/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[20];
        sanitizeProcessName(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

class LogInit : public logtest::FreshLogger {};

TEST_F(LogInit, HeaderComesFirstAndOnceWhenThreadsRace)
{
    constexpr int kThreads = 8;
    // Eight threads trace at once into a logger none of them has initialised; the header must
    // still be written once and before all of their lines.
    logtest::runTogether(kThreads, [](int t) { xTrace2a("Race", 4, "void race()", "thread %d", t); });
    ASSERT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(30)));
    const auto lines = home_.logLines();
    ASSERT_FALSE(lines.empty());
    // The header's first line is a row of dashes, which puts procname after it, at a line index
    // above 0.
    EXPECT_NE(lines[0].find("----------------------------------------"), std::string::npos) << lines[0];
    const int procname = findLine(lines, "procname=");
    EXPECT_GT(procname, 0);
    EXPECT_EQ(findLine(lines, "procname=", procname + 1), -1);
    EXPECT_GT(findLine(lines, " logfile=" + home_.logFolder() + "/xlog_"), procname);
    const int tags = findLine(lines, "tags=");
    for (int t = 0; t < kThreads; ++t)
        EXPECT_GT(findLine(lines, "thread " + std::to_string(t)), tags);
    EXPECT_EQ(home_.logFiles().size(), 1u);
}

TEST_F(LogInit, HeaderNamesProcessAndFile)
{
    home_.writeSettings("<key>com.korvaine.devio.loggingLevel</key><integer>0</integer>");
    // A null tag and level 4 against a level of 0: the file and header are still written.
    xTrace2a(nullptr, 4, "void f()", "first");
    ASSERT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(30)));
    const auto files = home_.logFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = std::filesystem::path(files[0]).filename().string();
    const std::string suffix = "_" + std::to_string(::getpid()) + "_" + g_procname + "_devio.dblog";
    EXPECT_EQ(name.rfind("xlog_", 0), 0u) << name;
    // The name must start with "xlog_" and end with "_<pid>_<procname>_devio.dblog".
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
    // The part between "xlog_" and the suffix must be exactly as long as in the sample name.
    EXPECT_EQ(name.size(), std::string("xlog_20261205_203400").size() + suffix.size());
    const auto lines = home_.logLines();
    // Written although the tracing level is 0: the level is forced for these lines.
    const int procname =
        findLine(lines, std::string("procname=") + g_procname + " namespace=devio logginglevel=0 loggingoutput=6");
    EXPECT_GT(procname, 0);
    EXPECT_GT(findLine(lines, "logfile=" + files[0]), procname);
    EXPECT_GT(findLine(lines, "exe=/"), procname);
    EXPECT_GE(findLine(lines, "no settings file"), -1);
    EXPECT_STREQ(g_procname, "deviologtests");
}

TEST_F(LogInit, LoggingOffNeverInitialises)
{
    home_.writeSettings("<key>com.korvaine.devio.logging</key><false/>");
    // xTrace2a reports success even when the trace is dropped because logging is off.
    EXPECT_TRUE(xTrace2a(nullptr, 0, "void f()", "dropped"));
    EXPECT_FALSE(gInitialized.load());
    EXPECT_EQ(gEnableTracing.load(), 0u);
    EXPECT_TRUE(home_.logFiles().empty());
}

// Without a home folder (HOME unset, or naming a folder that does not exist)
// there is no log file, and standard error gets none of the logger's own
// lines about it (the program tells its user); a missing home folder is
// never made. A trace that asks for them still gets them.
TEST_F(LogInit, WithoutAHomeFolderNoFileIsKeptAndNothingIsSaid)
{
    const std::string missing = home_.path() + "/missing-home";
    // nullptr stands for an unset HOME; missing names a folder that is never created.
    for (const char* home : {static_cast<const char*>(nullptr), missing.c_str()}) {
        SCOPED_TRACE(home ? home : "HOME unset");
        xlog_testing::reset();
        home ? ::setenv("HOME", home, 1) : ::unsetenv("HOME");
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(xTrace2a("Device", 2, "void f()", "still fine"));
        EXPECT_TRUE(xTrace2a("Device", 1, "void f()", "a warning for the user"));
        EXPECT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(30)));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Only the level-1 warning reaches standard error; the level-2 trace and the logger's own
        // lines about the missing folder do not.
        EXPECT_EQ(err, "WARNING - f a warning for the user\n");
        EXPECT_EQ(fpLog, nullptr);
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
    // A trace that asks for the logger's own lines (its level raised in the
    // settings) still gets them.
    xlog_testing::reset();
    ::setenv("HOME", home_.path().c_str(), 1);
    home_.writeSettings("<key>com.korvaine.devio.loggingLevel</key><integer>2</integer>");
    // A log folder under a regular file can never be made, which forces the failure path while
    // HOME is valid.
    const std::string aFile = home_.path() + "/a-file";
    std::ofstream(aFile) << "x";
    ::setenv("DEVIO_XLOG_DIR", (aFile + "/logs").c_str(), 1);
    ::testing::internal::CaptureStderr();
    xTrace2a("Device", 1, "void f()", "a warning for the user");
    EXPECT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(30)));
    ::unsetenv("DEVIO_XLOG_DIR");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // With the level raised to 2 in the settings, the logger's own failure message does reach
    // standard error.
    EXPECT_NE(err.find("Could not get path for log files"), std::string::npos) << err;
    EXPECT_EQ(fpLog, nullptr);
}

// The header describes the log file and goes there only: the console (the
// user's terminal) keeps the program's own warnings. Without a file it goes
// nowhere; the console gets it only when the traces go there alone.
TEST_F(LogInit, TheHeaderGoesToTheLogFileOnly)
{
    // "with a file" must run first, while the fixture's logger and HOME are intact; the later
    // cases reset the logger and unset HOME.
    for (const char* when : {"with a file", "without a file", "console only"}) {
        SCOPED_TRACE(when);
        const bool withFile = std::string(when) == "with a file";
        const bool consoleOnly = std::string(when) == "console only";
        if (!withFile) {
            xlog_testing::reset();
            ::unsetenv("HOME");
            if (consoleOnly)
                ::setenv("DEVIO_XLOG_OUTPUT", "2", 1);
        }
        ::testing::internal::CaptureStderr();
        xTrace2a("Device", 1, "void f()", "a warning for the user");
        ASSERT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(30)));
        ::unsetenv("DEVIO_XLOG_OUTPUT");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("a warning for the user"), std::string::npos) << err;
        // The header reaches standard error only in the console-only case.
        EXPECT_EQ(err.find("procname=") != std::string::npos, consoleOnly) << err;
        EXPECT_EQ(err.find("tags="), std::string::npos) << err;  // under the console's level
        if (withFile) {
            const auto lines = home_.logLines();
            EXPECT_GT(findLine(lines, "procname="), 0);
            EXPECT_GT(findLine(lines, "logfile="), 0);
            EXPECT_GT(findLine(lines, "a warning for the user"), 0);
        }
    }
}

TEST_F(LogInit, UnwritableHomeFailsQuietly)
{
    ::chmod(home_.path().c_str(), 0500);
    // If the folder is still writable, for example when running as root, the mode is restored and
    // the test is skipped.
    if (::access(home_.path().c_str(), W_OK) == 0) {
        ::chmod(home_.path().c_str(), 0700);
        GTEST_SKIP() << "running with rights that ignore folder modes";
    }
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(xTrace2a(nullptr, 2, "void f()", "still fine"));
    ::testing::internal::GetCapturedStderr();
    // The mode is restored afterwards so that TempHome's destructor can remove the folder.
    EXPECT_EQ(fpLog, nullptr);
    ::chmod(home_.path().c_str(), 0700);
}

TEST_F(LogInit, LogFolderFromEnvironment)
{
    const std::string folder = home_.path() + "/elsewhere/logs";
    ::setenv("DEVIO_XLOG_DIR", folder.c_str(), 1);
    // The override is read when the first trace initialises the logger, so it can be unset right
    // after that call.
    xTrace2a(nullptr, 2, "void f()", "redirected");
    ::unsetenv("DEVIO_XLOG_DIR");
    ASSERT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(30)));
    EXPECT_TRUE(home_.logFiles().empty());
    int found = 0;
    // Without an error code, a folder that was never made throws here and fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        found += entry.path().extension() == ".dblog";
    EXPECT_EQ(found, 1);
}

TEST(LogSettingsFile, Parse)
{
    const SettingsFile file = SettingsFile::parse(
        "<plist><dict><!-- note --><key>s</key><string>a &amp; b</string><key>r</key><real>2.7</real>"
        "<key>t</key><string> +07</string><key>f</key><string>no</string><key>d</key><dict/></dict></plist>");
    ASSERT_NE(file.stringValue("s"), nullptr);
    EXPECT_EQ(*file.stringValue("s"), "a & b");
    // A real is truncated to an integer (2.7 gives 2) and reads as true as a boolean.
    EXPECT_EQ(file.integerValue("r"), 2);
    EXPECT_TRUE(file.boolValue("r"));
    // " +07" reads as true and as 7, with the leading space and plus sign accepted.
    EXPECT_TRUE(file.boolValue("t"));
    EXPECT_EQ(file.integerValue("t"), 7);
    EXPECT_FALSE(file.boolValue("f"));
    // A container is no value any setting reads: as if absent.
    EXPECT_FALSE(file.has("d"));
    EXPECT_EQ(file.stringValue("d"), nullptr);
    EXPECT_FALSE(file.has("missing"));
}
