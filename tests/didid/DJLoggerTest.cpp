/*
 * Tests the engine logger against a throwaway home folder. The fixture points HOME at a temporary
 * folder, so each logger builds its log folder, engine log, pending-update file and statistics
 * folder beneath it. Helpers read the log back whole, split it into lines and check the time-stamp
 * shape, and MakeLog writes a log of numbered lines of an exact size so the size cut at start can
 * be tested. DoneWithoutWaitingOn runs work on its own thread; if that work hangs on a FIFO, it
 * opens the FIFO's other end so the test can still end. The tests cover folder making, missing
 * homes, banner and closing lines, the cut, official log reads, the side files, files that are not
 * regular, text helpers and concurrent writers on the singleton.
 */
#include "DJLogger.h"
#include "Singleton.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace didid_test;

namespace {

// Whether the text is "[hh:mm:ss]: " followed by `rest`.
bool Stamped(const std::string& text, const std::string& rest)
{
    // The pattern is 12 characters long, and a '0' in it marks a position where any digit is
    // accepted.
    const char* pattern = "[00:00:00]: ";
    // The length is checked first, so the indexing below stays in range. For example, a rest of
    // "hello" needs a text of exactly 17 characters.
    if (text.size() != 12 + rest.size())
        return false;
    // "[12:34:56]: " passes this loop, while "[1a:34:56]: " fails at position 2, because that
    // position must hold a digit.
    for (size_t i = 0; i < 12; ++i)
        if (pattern[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    // Both sizes already agree, so comparing from offset 12 to the end matches `rest` exactly.
    return text.compare(12, std::string::npos, rest) == 0;
}

// Digits where the pattern has '#', the pattern's characters elsewhere.
bool Shaped(const std::string& text, const std::string& pattern)
{
    // A size mismatch is rejected first, which keeps text[i] and pattern[i] in range for the loop.
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    return true;
}

// Each test gets a new temporary home with HOME set to it. Members are built in declaration order,
// so `home` exists before `env` reads its path.
class EngineLog : public ::testing::Test {
protected:
    TempFolder home;
    ScopedEnv env{"HOME", home.path().string()};

    // The logger is expected to create every folder on this path, as MakesFoldersAndOpensLog
    // checks.
    std::string Folder() const { return home / "Library/Logs/Korvaine/Ambrel"; }
    std::string LogPath() const { return Folder() + "/EngineLog.txt"; }
    // Read and made in one go, not byte by byte: logs of ten megabytes take
    // long that way under the sanitizers on a loaded machine.
    std::string Log() const
    {
        // The file is opened at its end so that tellg gives its size.
        std::ifstream in(LogPath(), std::ios::binary | std::ios::ate);
        // tellg gives -1 when the file could not be opened. The max with 0 turns that into an
        // empty string, so a missing log reads as "".
        std::string text(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
        in.seekg(0);
        in.read(text.data(), std::streamsize(text.size()));
        // The string is trimmed to what was actually read, so it cannot end in stray NULs if the
        // file shrank after tellg.
        text.resize(static_cast<size_t>(in.gcount()));
        return text;
    }
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        // getline drops each '\n'. A final piece without a newline, such as the " " after the
        // closing line, still counts as a line.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // A log of numbered lines, "line 0000000\n" and so on, of exactly `size` bytes.
    void MakeLog(size_t size)
    {
        std::filesystem::create_directories(Folder());
        // Every byte is overwritten below. The fill only gives the string its exact size.
        std::string text(size, '\n');
        char line[] = "line 0000000\n";
        // sizeof counts the terminating NUL, so one line is 13 bytes.
        const size_t length = sizeof line - 1;
        for (size_t at = 0, i = 0; at < size; at += length, ++i) {
            // Writes i as seven decimal digits into positions 5 to 11, lowest digit last. The loop
            // stops once digit reaches 4.
            for (size_t digit = 11, n = i; digit >= 5; --digit, n /= 10)
                line[digit] = char('0' + n % 10);
            std::memcpy(&text[at], line, std::min(length, size - at));
        }
        text.back() = '\n';
        // Truncating the file drops any earlier content, so the log is exactly `size` bytes long.
        std::ofstream(LogPath(), std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
    }
};

// Runs `work`, which must not wait on the FIFO: false when it did (the FIFO's
// other end is then opened, so that the work ends anyway).
bool DoneWithoutWaitingOn(const std::string& fifo, const std::function<void()>& work)
{
    // The work runs on its own thread, so if it blocks opening the FIFO, the test thread can still
    // act.
    auto done = std::async(std::launch::async, work);
    // Finishing within 30 seconds counts as not having waited.
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
        return true;
    // A FIFO opened for reading blocks until there is a writer, and the reverse is also true. The
    // nonblocking reader is opened first because a nonblocking write-only open fails when no
    // reader exists.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // This waits for the work to end, so it never outlives the references its lambda captured.
    done.wait();
    // Only the descriptors that actually opened are closed.
    for (const int fd : {reader, writer})
        if (fd >= 0)
            ::close(fd);
    return false;
}

}  // namespace

TEST_F(EngineLog, MakesFoldersAndOpensLog)
{
    // LogFolder names the Library/Logs level under home, not the full log folder. InitLogger gives
    // 1 once the log is open.
    DJLogger logger;
    EXPECT_EQ(logger.LogFolder(), home / "Library/Logs");
    EXPECT_EQ(logger.InitLogger(), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(LogPath()));
    // The umask can only be read by setting it, so it is set to 0 and put straight back. With a
    // umask of 022, the expected mode is 0755.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const std::string& folder :
         {home / "Library", home / "Library/Logs", home / "Library/Logs/Korvaine", Folder()}) {
        struct stat info;
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask) << folder;
    }
    // Statistics are off: no statistics folder.
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/__DEBUG_LOGS__"));
}

TEST_F(EngineLog, WithoutHomeNothingIsWritten)
{
    ScopedEnv noHome("HOME", std::nullopt);
    DJLogger logger;
    EXPECT_EQ(logger.InitLogger(), 0);
    EXPECT_TRUE(logger.LogFolder().empty());
    logger.LogString(1, "lost", 4);
    logger.DFULog("lost");
    char buffer[64];
    uint32_t size = sizeof buffer;
    uint16_t percentage = 0;
    // The buffer and size are valid here, yet the result is 0 because no log exists.
    EXPECT_EQ(logger.GetOfficialLogLines(buffer, &size, &percentage), 0);
    EXPECT_EQ(logger.PendingDFULog("x"), 0);
    EXPECT_EQ(logger.PendingDFULog(nullptr), 0);
    EXPECT_EQ(logger.ReadPendingDFUInfo(buffer, sizeof buffer), 0);
}

// A HOME that names no folder (missing, or a file) gives no log and makes
// nothing: a missing home folder is never made. Nothing is said on standard
// error either; the program tells its user that no log file is kept.
TEST_F(EngineLog, AHomeThatIsNoFolderIsNeverMadeAndNothingIsSaid)
{
    // A regular file is used as HOME to cover the case where HOME names something that is not a
    // folder.
    const std::string aFile = home / "a-file";
    WriteFile(aFile, Bytes("mine"));
    for (const std::string& path : {home / "missing-home", aFile}) {
        SCOPED_TRACE(path);
        ScopedEnv elsewhere("HOME", path);
        ::testing::internal::CaptureStderr();
        DJLogger logger;
        EXPECT_EQ(logger.InitLogger(), 0);
        logger.LogString(1, "lost", 4);
        EXPECT_EQ(logger.PendingDFULog("Op[6]"), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(std::filesystem::exists(home / "missing-home"));
        // The file that HOME names is left byte for byte unchanged.
        EXPECT_EQ(ReadFile(aFile), Bytes("mine"));
    }
}

TEST_F(EngineLog, BannerLinesLevelsAndClosingLine)
{
    {
        // The logger lives in its own block, so its destructor writes the closing line before
        // Log() reads the file.
        DJLogger logger;
        logger.LogString(1, "first line", 10);
        // Lines at the statistics and verbose levels are dropped while those modes are off. The
        // verbose line passes only after SetVerbose(true).
        logger.LogString(DJLogger::kLevelStatistics, "statistics only", 15);
        logger.LogString(DJLogger::kLevelVerbose, "verbose only", 12);
        logger.SetVerbose(true);
        logger.LogString(DJLogger::kLevelVerbose, "verbose now", 11);
        // A length of 8 cuts the text to "cut here", and the rest is never written.
        logger.LogString(2, "cut here: the rest is not written", 8);
        const std::string longText(2000, 'x');
        // A 2000-character text comes out as 1011 characters, as the check on lines[4] shows.
        logger.LogString(0, longText.c_str(), longText.size());
        // A null text writes nothing. That is why seven lines are expected: banner, four lines,
        // closing line and the trailing blank.
        logger.LogString(0, nullptr, 3);
    }
    const auto lines = Lines(Log());
    ASSERT_EQ(lines.size(), 7u) << Log();
    EXPECT_TRUE(Shaped(lines[0],
                       "[##:##:##]: ----------[##-##-####]------------------------- Ambrel API "
                       "------------------------------------"))
        << lines[0];
    // The banner ends with "\n ": the first line after it starts with a blank.
    EXPECT_TRUE(Stamped(lines[1].substr(1), "first line")) << lines[1];
    EXPECT_EQ(lines[1][0], ' ');
    EXPECT_TRUE(Stamped(lines[2], "verbose now")) << lines[2];
    EXPECT_TRUE(Stamped(lines[3], "cut here")) << lines[3];
    EXPECT_TRUE(Stamped(lines[4], std::string(1011, 'x')));
    // The closing line is 97 dashes after the time stamp.
    EXPECT_TRUE(Stamped(lines[5], std::string(97, '-'))) << lines[5];
    EXPECT_EQ(lines[6], " ");  // the closing line also ends with "\n "
}

TEST_F(EngineLog, LogWithoutLinesGetsNoClosingLine)
{
    {
        // A logger that logs nothing writes no banner and no closing line.
        DJLogger logger;
    }
    EXPECT_EQ(Log(), "");
}

TEST_F(EngineLog, SizeCapAtStart)
{
    // Exactly 10,000,000 bytes is left as it is. One byte more triggers the cut.
    MakeLog(10000000);
    {
        DJLogger logger;
    }
    EXPECT_EQ(std::filesystem::file_size(LogPath()), 10000000u);

    MakeLog(10000001);
    const std::string before = Log();
    DJLogger logger;
    const std::string after = Log();
    // After the cut, the log is the newest 1,000,000 bytes.
    ASSERT_EQ(after.size(), 1000000u);
    // The newest part, its first (cut) line blanked.
    std::string expected = before.substr(before.size() - 1000000);
    for (size_t i = 0; expected[i] != '\n'; ++i)
        expected[i] = ' ';
    EXPECT_EQ(after, expected);
    // The side file used for the cut is gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(LogPath() + ".new"));
    // And the log stays open for appending.
    logger.LogString(1, "after the cut", 13);
    EXPECT_NE(Log().find("after the cut\n"), std::string::npos);
    // New lines are appended after the cut text, which stays unchanged at the start.
    EXPECT_EQ(Log().compare(0, after.size(), after), 0);
}

TEST_F(EngineLog, FailedCutKeepsTheLog)
{
    MakeLog(10000001);
    // The side file of the cut cannot be created.
    std::filesystem::create_directories(LogPath() + ".new");
    DJLogger logger;
    // Whole, with the reason after it.
    const std::string log = Log();
    // The log is kept whole and grows by the note that explains why it was not cut.
    ASSERT_GT(log.size(), 10000001u);
    EXPECT_EQ(log.compare(0, 13, "line 0000000\n"), 0);
    // The search starts past the original 10,000,001 bytes, so a match can only be the appended
    // note.
    EXPECT_NE(log.find("Engine log not cut: " + LogPath() + ".new refused", 10000001), std::string::npos);
    logger.LogString(1, "still logging", 13);
    EXPECT_NE(Log().find("still logging"), std::string::npos);
}

TEST_F(EngineLog, OfficialLogLines)
{
    // 130 bytes is ten lines of 13 bytes each.
    MakeLog(130);  // ten lines of 13 bytes
    DJLogger logger;
    const std::string log = Log();

    std::vector<char> buffer(300, 'z');
    // A size of 1 fails, and so does each null argument. Every one of these calls gives 0.
    uint32_t size = 1;
    uint16_t percentage = 7;
    EXPECT_EQ(logger.GetOfficialLogLines(buffer.data(), &size, &percentage), 0);
    EXPECT_EQ(logger.GetOfficialLogLines(nullptr, &size, &percentage), 0);
    EXPECT_EQ(logger.GetOfficialLogLines(buffer.data(), nullptr, &percentage), 0);
    EXPECT_EQ(logger.GetOfficialLogLines(buffer.data(), &size, nullptr), 0);

    // Larger than the log: all of it, nothing left out, nothing blanked.
    size = 300;
    // Asking for 300 bytes of a 130-byte log sets size to 130 and percentage to 0.
    ASSERT_EQ(logger.GetOfficialLogLines(buffer.data(), &size, &percentage), 1);
    EXPECT_EQ(size, 130u);
    EXPECT_EQ(percentage, 0);
    // The log's last byte, its final '\n', is replaced by the terminator, so the string holds 129
    // bytes.
    EXPECT_EQ(std::string(buffer.data()), log.substr(0, 129));  // the last byte became the NUL
    // The buffer is zeroed up to the given size of 300, not only up to the 130 bytes copied.
    EXPECT_EQ(buffer[200], '\0');                               // cleared over the given size

    // The newest 20 bytes: a cut line blanked, 85% left out.
    size = 20;
    ASSERT_EQ(logger.GetOfficialLogLines(buffer.data(), &size, &percentage), 1);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(percentage, 85);
    EXPECT_EQ(std::string(buffer.data()), "      \nline 0000009");

    // Exactly the log's size.
    size = 130;
    // A request of exactly the log's size starts at its first byte and blanks nothing.
    ASSERT_EQ(logger.GetOfficialLogLines(buffer.data(), &size, &percentage), 1);
    EXPECT_EQ(percentage, 0);
    EXPECT_EQ(buffer[0], 'l');
}

TEST_F(EngineLog, PendingUpdateFile)
{
    DJLogger logger;
    const std::string path = Folder() + "/PendingDfu.txt";
    // A null text removes the pending-update file, and the result is 1 even when there is nothing
    // to remove.
    EXPECT_EQ(logger.PendingDFULog(nullptr), 1);  // nothing to remove: still 1
    char buffer[2048];
    // With no file, the read gives 0.
    EXPECT_EQ(logger.ReadPendingDFUInfo(buffer, sizeof buffer), 0);

    EXPECT_EQ(logger.PendingDFULog("Op[1],FWPackage[x]"), 1);
    EXPECT_EQ(ReadFile(path), Bytes("Op[1],FWPackage[x]"));
    ASSERT_EQ(logger.ReadPendingDFUInfo(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "Op[1],FWPackage[x]");
    char small[6];
    // A 6-byte buffer holds five characters plus the NUL.
    ASSERT_EQ(logger.ReadPendingDFUInfo(small, sizeof small), 1);
    EXPECT_STREQ(small, "Op[1]");

    // Written anew each time; read up to 1024 bytes.
    const std::string longText(3000, 'p');
    // All 3000 bytes are written, but a read yields at most 1024 bytes, even into the 2048-byte
    // buffer.
    EXPECT_EQ(logger.PendingDFULog(longText.c_str()), 1);
    ASSERT_EQ(logger.ReadPendingDFUInfo(buffer, sizeof buffer), 1);
    EXPECT_EQ(std::strlen(buffer), 1024u);

    // An empty text is accepted, but the file then reads as nothing, so the read gives 0.
    EXPECT_EQ(logger.PendingDFULog(""), 1);
    EXPECT_EQ(logger.ReadPendingDFUInfo(buffer, sizeof buffer), 0);
    EXPECT_EQ(logger.PendingDFULog(nullptr), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EngineLog, StatisticsFile)
{
    DJLogger logger;
    // This line is written before SetStatistics(true), so it never reaches the file. The file
    // holds only the header and one row.
    logger.DFULog("dropped: statistics are off");
    logger.SetStatistics(true);
    logger.DFULog("DFU Receiver;Receiver;0;SUCCESS;1200;40;0;;0;");
    // Once statistics are on, a statistics-level line goes to the engine log.
    logger.LogString(DJLogger::kLevelStatistics, "statistics line", 15);

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(Folder() + "/__DEBUG_LOGS__"))
        files.push_back(entry.path());
    // Exactly one file is expected in the statistics folder, and its name is checked for prefix,
    // time part and suffix.
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("DFU_Engineering_Stats_", 0), 0u) << name;
    EXPECT_NE(name.find("_Time_"), std::string::npos) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".csv") << name;
    const auto bytes = ReadFile(files[0].string());
    // The header row comes first, then each DFULog text followed by a newline.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "TEST NAME; DEVICE NAME; ATTEMPT; RESULT; EXEC TIME; PACKETS SENT; PACKET FAILURE; LINK LOSSES; "
              "RESTARTS; COMMENTS;\nDFU Receiver;Receiver;0;SUCCESS;1200;40;0;;0;\n");
    EXPECT_NE(Log().find("statistics line\n"), std::string::npos);
}

// A FIFO, a device node or a symbolic link where the library keeps a file is
// refused at once and left as it is: the refusal is noted, the library goes
// on without that file.
TEST_F(EngineLog, FilesThatAreNotRegularAreRefusedWithoutWaiting)
{
    // The folder is made first so that mkfifo can place FIFOs in it.
    std::filesystem::create_directories(Folder());
    const std::string outside = home / "outside.txt";
    WriteFile(outside, Bytes("mine"));
    const std::string pending = Folder() + "/PendingDfu.txt";
    {
        SCOPED_TRACE("pending-update file");
        DJLogger logger;
        // The FIFO is made after the logger exists, so only the pending-update calls meet it.
        ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
        int written = -1;
        char buffer[64];
        int read = -1;
        // Each call must return within the limit and give 0. The refusal is then noted in the
        // engine log.
        EXPECT_TRUE(DoneWithoutWaitingOn(pending, [&] { written = logger.PendingDFULog("Op[6]"); }));
        EXPECT_TRUE(DoneWithoutWaitingOn(pending, [&] { read = logger.ReadPendingDFUInfo(buffer, sizeof buffer); }));
        EXPECT_EQ(written, 0);
        EXPECT_EQ(read, 0);
        EXPECT_NE(Log().find("Pending-update file " + pending + " refused: not a regular file"), std::string::npos);
        std::filesystem::remove(pending);
        // A link to a file outside the log folder is refused for writing, and the outside file
        // stays as it was.
        std::filesystem::create_symlink(outside, pending);
        EXPECT_EQ(logger.PendingDFULog("Op[6]"), 0);
        EXPECT_EQ(ReadFile(outside), Bytes("mine"));
        // Removal deletes the link itself and leaves its target alone.
        EXPECT_EQ(logger.PendingDFULog(nullptr), 1);  // the link goes, not what it names
        EXPECT_FALSE(std::filesystem::is_symlink(pending));
        EXPECT_EQ(ReadFile(outside), Bytes("mine"));
    }
    {
        SCOPED_TRACE("statistics file");
        DJLogger logger;
        // Its name holds the logger's start to the second: every name of the last seconds.
        std::filesystem::create_directories(Folder() + "/__DEBUG_LOGS__");
        const std::time_t now = std::time(nullptr);
        for (std::time_t at = now - 2; at <= now; ++at) {
            std::tm t = {};
            localtime_r(&at, &t);
            char name[256];
            std::snprintf(name, sizeof name, "%s/__DEBUG_LOGS__/DFU_Engineering_Stats_%d_%d_%d_Time_%d_%d_%d.csv",
                          Folder().c_str(), t.tm_mday, t.tm_mon, t.tm_year, t.tm_hour, t.tm_min, t.tm_sec);
            ASSERT_EQ(::mkfifo(name, 0600), 0);
        }
        // SetStatistics must return in time even though a FIFO sits at its file name.
        EXPECT_TRUE(DoneWithoutWaitingOn(Folder() + "/__DEBUG_LOGS__", [&] { logger.SetStatistics(true); }));
        logger.DFULog("not written");
        EXPECT_NE(Log().find("refused: not a regular file"), std::string::npos);
        EXPECT_NE(Log().find("Statistics file "), std::string::npos);
    }
    {
        SCOPED_TRACE("engine log");
        // The log is replaced by a FIFO before the logger is built, so the constructor's open must
        // not block.
        std::filesystem::remove(LogPath());
        ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0);
        std::unique_ptr<DJLogger> logger;
        EXPECT_TRUE(DoneWithoutWaitingOn(LogPath(), [&] { logger = std::make_unique<DJLogger>(); }));
        ASSERT_NE(logger, nullptr);
        // The engine log is refused, yet the pending-update file still works and gives 1.
        EXPECT_EQ(logger->InitLogger(), 0);
        logger->LogString(1, "lost", 4);
        EXPECT_EQ(logger->PendingDFULog("Op[6]"), 1);  // the rest goes on
        logger.reset();
        std::filesystem::remove(LogPath());
        // With the log path as a link to an outside file, InitLogger gives 0 and the outside file
        // is not written.
        std::filesystem::create_symlink(outside, LogPath());
        DJLogger linked;
        EXPECT_EQ(linked.InitLogger(), 0);
        linked.LogString(1, "lost", 4);
        EXPECT_EQ(ReadFile(outside), Bytes("mine"));
    }
}

TEST(DJLoggerText, TimeStampAndHexBuffer)
{
    char text[64] = "hello";
    // AddTimeStamp puts "[hh:mm:ss]: " in front of the text within the buffer's size. An 8-byte
    // buffer ends with seven characters plus the NUL.
    DJLogger::AddTimeStamp(text, sizeof text);
    EXPECT_TRUE(Stamped(text, "hello")) << text;
    char small[8] = "hello";
    DJLogger::AddTimeStamp(small, sizeof small);
    EXPECT_EQ(std::strlen(small), 7u);
    EXPECT_EQ(small[0], '[');

    const uint8_t bytes[] = {0x01, 0xab, 0x00};
    char out[64];
    // Each byte is written as " xx " between brackets. Three bytes give 2 + 4×3 = 14 characters,
    // and that count is returned. Zero bytes give "[]", which is 2.
    EXPECT_EQ(DJLogger::OutputToBuffer(bytes, 3, out, sizeof out), 14);
    EXPECT_STREQ(out, "[ 01  ab  00 ]");
    EXPECT_EQ(DJLogger::OutputToBuffer(bytes, 0, out, sizeof out), 2);
    EXPECT_STREQ(out, "[]");
    char cut[6];
    // A 6-byte buffer keeps "[ 01 ", five characters plus the NUL.
    DJLogger::OutputToBuffer(bytes, 3, cut, sizeof cut);
    EXPECT_STREQ(cut, "[ 01 ");
    // Only called here. Nothing about its output is checked.
    DJLogger::OutputDebugString("ignored");
}

TEST_F(EngineLog, ConcurrentLinesAndReads)
{
    {
        DJLogger& logger = DJLogger::Instance();
        // Instance returns the same object on every call.
        EXPECT_EQ(&logger, &DJLogger::Instance());
        std::atomic<bool> stop{false};
        // The reader polls the newest lines while the writers run. Its results are not checked; it
        // only has to not disturb the writing.
        std::thread reader([&] {
            std::vector<char> buffer(4096);
            while (!stop) {
                uint32_t size = uint32_t(buffer.size());
                uint16_t percentage = 0;
                logger.GetOfficialLogLines(buffer.data(), &size, &percentage);
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&logger, t] {
                for (int i = 0; i < 200; ++i) {
                    const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
                    logger.LogString(1, text.c_str(), text.size());
                }
            });
        for (auto& w : writers)
            w.join();
        stop = true;
        reader.join();
        // Destroying the singleton writes the closing line before the log is read below.
        Singleton<DJLogger>::Destroy();
    }
    const auto lines = Lines(Log());
    // Four threads × 200 lines gives 800 lines. With the banner, the closing line and its blank,
    // that makes 803.
    ASSERT_EQ(lines.size(), 803u);  // banner, 800 lines, closing line and its blank
    // next[t] is the line number expected next from thread t.
    std::vector<int> next(4, 0);
    for (size_t i = 1; i <= 800; ++i) {
        // The first line after the banner starts with a blank, so its text starts at 13 instead of
        // 12.
        const std::string text = lines[i].substr(i == 1 ? 13 : 12);
        ASSERT_EQ(text.rfind("thread ", 0), 0u) << lines[i];
        // The thread digit sits at position 7 of "thread t line n".
        const int t = text[7] - '0';
        ASSERT_TRUE(t >= 0 && t < 4) << lines[i];
        // Each thread's lines arrive whole and in order.
        EXPECT_TRUE(Stamped(lines[i].substr(i == 1 ? 1 : 0),
                            "thread " + std::to_string(t) + " line " + std::to_string(next[t]++)))
            << lines[i];
    }
}
