// The trace call: formatting marks, display names, embedded tags, filtering and
// the console outputs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "LogBuffer.h"
#include "XLogSettings.h"
#include "xlog.h"

using namespace devio;

namespace {

int format(char* buffer, std::size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int format(char* buffer, std::size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Returns what vsnprintf_logerr returns; the tests below treat it as the length of the text
    // left in the buffer, not the untruncated length that plain vsnprintf reports.
    const int n = vsnprintf_logerr(buffer, size, fmt, args);
    va_end(args);
    return n;
}

// vsnprintf_logerr formats the usual conversions itself: its text must be
// vsnprintf's, also when cut. (The format is checked at each use, below.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... Args>
void expectLikeVsnprintf(int line, std::size_t size, const char* fmt, Args... args)
{
    // Labels any failure with the calling line, the format and the buffer size, since one test
    // makes many calls.
    SCOPED_TRACE(testing::Message() << "line " << line << ": \"" << fmt << "\" in " << size);
    std::vector<char> reference(4096);
    // The reference comes from snprintf into a 4096-byte buffer that must hold the whole text, so
    // the width of 2000 and precision of 1500 used below still fit.
    const int whole = std::snprintf(reference.data(), reference.size(), fmt, args...);
    ASSERT_GE(whole, 0);
    ASSERT_LT(static_cast<std::size_t>(whole), reference.size());
    // Eight extra bytes filled with '#' let the last check catch a write at index size, just past
    // the space handed to the function.
    std::vector<char> ours(size + 8, '#');
    const int n = format(ours.data(), size, fmt, args...);
    std::string expected(reference.data(), static_cast<std::size_t>(whole));
    // A text of size characters or more cannot fit with its terminator, so the expected result
    // becomes its first size - 14 characters (sizeof kMark counts the NUL) plus the 13-character
    // mark, exactly size - 1 characters; for size 20 that is 6 characters plus the mark.
    if (expected.size() >= size) {
        static constexpr char kMark[] = " (truncated) ";
        expected = expected.substr(0, size - sizeof kMark) + kMark;
        // When the format ends in a newline, the mark's final space is replaced by that newline,
        // so a cut line still ends the line.
        if (std::strlen(fmt) > 0 && fmt[std::strlen(fmt) - 1] == '\n')
            expected.back() = '\n';
    }
    EXPECT_EQ(std::string(ours.data()), expected);
    // The return value must equal the length actually stored, also after a cut.
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(ours[size], '#');  // nothing written past the buffer
}
#pragma GCC diagnostic pop
// Passes the caller's line number so the scoped trace points at the failing case.
#define EXPECT_LIKE_VSNPRINTF(size, ...) expectLikeVsnprintf(__LINE__, (size), __VA_ARGS__)

}  // namespace

TEST(TraceFormat, ConversionsAreVsnprintfs)
{
    // A null text pointer read through volatile, so its value is known only at run time; the
    // reference snprintf gets the same null.
    const char* volatile noText = nullptr;
    // Every case runs once in 1024 bytes, where it fits, and once in 64 bytes, where the longer
    // results are cut.
    for (const std::size_t size : {std::size_t{1024}, std::size_t{64}}) {
        EXPECT_LIKE_VSNPRINTF(size, "plain text, no conversion");
        EXPECT_LIKE_VSNPRINTF(size, "100%% and %%d");
        EXPECT_LIKE_VSNPRINTF(size, "%d %d %d %i", 0, -5, INT_MIN, INT_MAX);
        EXPECT_LIKE_VSNPRINTF(size, "[%5d] [%-5d] [%05d] [%-05d]", -42, -42, -42, 42);
        // With a precision the 0 flag is ignored, and a zero value with precision 0 prints no
        // digits, so "%.0d" of 0 yields an empty field.
        EXPECT_LIKE_VSNPRINTF(size, "[%.3d] [%8.3d] [%08.3d] [%.0d] [%5.0d] [%.0x]", 7, -7, 7, 0, 0, 0u);
        EXPECT_LIKE_VSNPRINTF(size, "%u %x %X %o %08X", 4000000000u, 0xdeadbeefu, 0xdeadbeefu, 8u, 0xabu);
        EXPECT_LIKE_VSNPRINTF(size, "cmd starts with %02x %02x %02x %02x", 0x10, 0xff, 4, 0x1e);
        // Length modifiers narrow the argument first: 200 as %hhd prints -56, 300 as %hhu prints
        // 44, 70000 as %hd prints 4464 and 0x1ff as %hhx prints ff.
        EXPECT_LIKE_VSNPRINTF(size, "%hhd %hhu %hd %hu %hhx", 200, 300, 70000, 70000, 0x1ff);
        EXPECT_LIKE_VSNPRINTF(size, "%ld %lld %llu %lx", LONG_MIN, LLONG_MAX, ULLONG_MAX, ~0UL);
        EXPECT_LIKE_VSNPRINTF(size, "%zu %zd %jd %td %ju", std::size_t{123}, static_cast<ssize_t>(-1), INTMAX_MIN,
                              static_cast<std::ptrdiff_t>(-9), UINTMAX_MAX);
        EXPECT_LIKE_VSNPRINTF(size, "[%c] [%3c] [%-3c]", 'A', 'b', 'c');
        EXPECT_LIKE_VSNPRINTF(size, "[%s] [%10s] [%-10s] [%.2s] [%.0s] [%.9s]", "text", "abc", "abc", "abcdef", "x",
                              "abc");
        // A negative width from * means left alignment and a negative precision from .* counts as
        // none: -6 with 12 gives "12    ", -1 with "abcdef" prints all six letters, and 7, 3, -1
        // gives "   -001".
        EXPECT_LIKE_VSNPRINTF(size, "[%*d] [%-*d] [%*d] [%.*s] [%.*s] [%.*d] [%*.*d]", 6, 12, 6, 12, -6, 12, 3,
                              "abcdef", -1, "abcdef", 4, 5, 7, 3, -1);
        // Formatted by vsnprintf itself.
        EXPECT_LIKE_VSNPRINTF(size, "[%+d] [% d] [%#x] [%#o] [%'d]", 5, 5, 255u, 8u, 1234567);
        EXPECT_LIKE_VSNPRINTF(size, "%p %.2f %e %g %lc", static_cast<const void*>(&size), 1.5, 2.5, 3.5, L'w');
        // Positional arguments are taken out of order: the second argument prints first.
        EXPECT_LIKE_VSNPRINTF(size, "%2$s %1$d", 7, "second");
        EXPECT_LIKE_VSNPRINTF(size, "[%s] [%.3s] [%10s]", noText, noText, noText);
        EXPECT_LIKE_VSNPRINTF(size, "%s then %d, %x\n", "mixed", -1, 255u);
    }
    // Cut: the text before the mark is vsnprintf's.
    EXPECT_LIKE_VSNPRINTF(20, "%s=%d", "abcdefgh", 123456789);
    // In 20 bytes this 31-character result keeps its first 6 characters, here padding spaces,
    // before the mark.
    EXPECT_LIKE_VSNPRINTF(20, "%30d|", -5);
    EXPECT_LIKE_VSNPRINTF(20, "%-30s|", "left");
    // The 21-character result is cut and the format's newline replaces the mark's last space.
    EXPECT_LIKE_VSNPRINTF(20, "%020d\n", 42);
    // Widths and precisions larger than the 1024-byte buffer exercise the cut after long padding.
    EXPECT_LIKE_VSNPRINTF(1024, "%2000d", 5);
    EXPECT_LIKE_VSNPRINTF(1024, "%.1500d and more", 5);
}

TEST(TraceFormat, FittingTextIsUnchanged)
{
    char buffer[32];
    // Fitting text returns its own length, 3 for "a=5".
    EXPECT_EQ(format(buffer, sizeof buffer, "a=%d", 5), 3);
    EXPECT_STREQ(buffer, "a=5");
    // An empty result returns 0 and leaves only the terminator.
    EXPECT_EQ(snprintf_logerr(buffer, sizeof buffer, "%s", ""), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(TraceFormat, LongTextIsCutWithMark)
{
    const std::string longText(2000, 'x');
    char buffer[1024];
    // 2000 characters in 1024 bytes give 1010 of them plus the 13-character mark, 1023 in all.
    EXPECT_EQ(format(buffer, sizeof buffer, "%s", longText.c_str()), 1023);
    EXPECT_EQ(std::strlen(buffer), 1023u);
    EXPECT_EQ(std::string(buffer), std::string(1010, 'x') + " (truncated) ");

    // A format ending in a newline keeps the newline in place of the mark's last space.
    EXPECT_EQ(format(buffer, sizeof buffer, "%s\n", longText.c_str()), 1023);
    EXPECT_EQ(std::string(buffer), std::string(1010, 'x') + " (truncated)\n");

    char small[20];
    // A 22-character text in 20 bytes keeps 6 characters plus the mark, 19 in all.
    EXPECT_EQ(format(small, sizeof small, "%s", "0123456789abcdefghijkl"), 19);
    EXPECT_STREQ(small, "012345 (truncated) ");
    char tiny[4];  // too small for the mark: plain cut
    // With only 4 bytes there is no room for the 13-character mark, so the text is cut to 3
    // characters without it and 3 is returned.
    EXPECT_EQ(format(tiny, sizeof tiny, "%s", "abcdef"), 3);
    EXPECT_STREQ(tiny, "abc");
}

TEST(TraceFormat, FormattingErrorIsMarked)
{
    // A wide character that the C locale cannot convert makes vsnprintf fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0x20AC), 0};
    char buffer[64];
    const int n = format(buffer, sizeof buffer, "ab%ls", bad);
    // The error mark alone is 19 characters, so at least that much is reported, and the return
    // value matches the stored length.
    ASSERT_GE(n, 19);
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buffer));
    EXPECT_NE(std::string(buffer).find(" (vsnprintf error) "), std::string::npos);
    // With a format ending in a newline the marked text also ends in one.
    const int withNewline = format(buffer, sizeof buffer, "%ls\n", bad);
    EXPECT_EQ(withNewline, static_cast<int>(std::strlen(buffer)));
    EXPECT_EQ(buffer[std::strlen(buffer) - 1], '\n');
}

TEST(TraceDisplayName, ExtractClassAndFunction)
{
    struct Case {
        const char* function;
        const char* name;
        const char* className;
    };
    const Case cases[] = {
        {"virtual void devio::Device::initDevice(shared_ptr<devio::IDeviceManager>)", "Device::initDevice", "Device::"},
        {"static void devio::LogBuffer::shutdown()", "LogBuffer::shutdown", "LogBuffer::"},
        {"int main()", "main", ""},
        {"bool devio::foo(std::string)", "foo", ""},  // "::" in the parameters is not a class part
        {"void devio::X::f(void (*)(int))", "X::f", "X::"},
        {"char* devio::X::name(int)", "X::name", "X::"},
        {"devio::X::run", "X::run", "X::"},
        {"plain", "plain", ""},
        {"devio::", "", ""},  // shorter than 7 after the cut: nothing left to drop
        {"f))", "f))", ""},   // unbalanced: the search stops at the start
        {")", ")", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // Each output starts at 99 so a value the function failed to write shows up as a mismatch.
        std::size_t offset = 99, classLength = 99, nameLength = 99;
        // The name starts at function + offset and runs nameLength characters; the class part is a
        // prefix of it, classLength characters long including the trailing "::", and empty for
        // free functions.
        xlog_extract_class_func(c.function, offset, classLength, nameLength);
        EXPECT_EQ(std::string(c.function + offset, nameLength), c.name) << c.function;
        EXPECT_EQ(std::string(c.function + offset, classLength), c.className) << c.function;
    }
}

TEST(TraceDisplayName, MatchingNameLength)
{
    // A name followed by a space matches with 11, covering the space; followed by "(", ":" or the
    // end it matches with its own length 10; a shorter text, a longer word or a zero length gives
    // 0.
    EXPECT_EQ(xlog_matching_name_length("initDevice enter", "initDevice", 10), 11u);
    EXPECT_EQ(xlog_matching_name_length("initDevice() enter", "initDevice", 10), 10u);
    EXPECT_EQ(xlog_matching_name_length("init", "initDevice", 10), 0u);
    EXPECT_EQ(xlog_matching_name_length("initDevice", "initDevice", 10), 10u);
    EXPECT_EQ(xlog_matching_name_length("other", "initDevice", 10), 0u);
    EXPECT_EQ(xlog_matching_name_length("anything", "initDevice", 0), 0u);
    EXPECT_EQ(xlog_matching_name_length("initDevices", "initDevice", 10), 0u);  // another word
    EXPECT_EQ(xlog_matching_name_length("initDevice_x", "initDevice", 10), 0u);
    EXPECT_EQ(xlog_matching_name_length("initDevice: ok", "initDevice", 10), 10u);
}

TEST(TraceEmbeddedTag, PrefixRule)
{
    struct Case {
        const char* text;
        const char* tag;
        const char* rest;
    };
    // A tag is accepted only as a dash, a word without spaces, a dash and a space at the start of
    // the text, and rest then points just past that space; every other shape gives an empty tag,
    // and a null rest in the table means rest is not checked.
    const Case cases[] = {
        {"-api- enter", "api", "enter"},
        {"-connect- pid=%04x begin", "connect", "pid=%04x begin"},
        {"-a- ", "a", ""},
        {"--x", "", nullptr},
        {"-- x", "", nullptr},
        {"-api-x", "", nullptr},
        {"-api", "", nullptr},
        {"-a b- x", "", nullptr},
        {"api- x", "", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        const char* rest = nullptr;
        EXPECT_EQ(xlog_embedded_tag(c.text, &rest), c.tag) << c.text;
        if (c.rest) {
            EXPECT_STREQ(rest, c.rest) << c.text;
        }
    }
}

// Saves the switches and tag sets and writes them back after each test.
class TraceConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        xlog_testing::reset();
        xLogInit();
        saved_[0] = gEnableTracing;
        saved_[1] = gTracingLevel;
        saved_[2] = gTracingOutput;
        saved_[3] = gLogTagLevel;
        saved_[4] = gFileLevel;
        savedAllDisabled_ = gTagsAllDisabled;
        // The tag-set pointers are atomics; their current values are kept to be stored back in
        // TearDown.
        savedEnabled_ = pgTagsEnabled.load();
        savedDisabled_ = pgTagsDisabled.load();
        // Within these tests lines go to standard output and the system console unless a test
        // narrows this.
        gTracingOutput = TraceToStdout | TraceToConsole;
    }
    void TearDown() override
    {
        gEnableTracing = saved_[0];
        gTracingLevel = saved_[1];
        gTracingOutput = saved_[2];
        gLogTagLevel = saved_[3];
        gFileLevel = saved_[4];
        gTagsAllDisabled = savedAllDisabled_;
        // Tests point the tag-set pointers at the fixture's own sets or at locals; writing the
        // saved pointers back before those objects go away keeps the globals from pointing at
        // destroyed sets.
        pgTagsEnabled = savedEnabled_;
        pgTagsDisabled = savedDisabled_;
        xlog_testing::reset();
    }

    // Runs the trace and returns what reached standard output and the system console.
    template <typename F>
    static std::pair<std::string, std::string> capture(F trace)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        trace();
        // Standard output is flushed before the capture ends so text still buffered from the trace
        // is included.
        std::fflush(stdout);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {out, err};
    }

    // Holds, in order, the tracing switch, tracing level, output selection, tag level and file
    // level.
    std::uint32_t saved_[5];
    bool savedAllDisabled_;
    TagSet* savedEnabled_;
    TagSet* savedDisabled_;
    // Sets that tests publish through pgTagsEnabled and pgTagsDisabled; they live as long as the
    // fixture.
    TagSet enabled_, disabled_;
};

TEST_F(TraceConsole, DefaultFilterByLevelAndTag)
{
    // With this output setting the lines expected here appear only on standard error.
    gTracingOutput = 6;
    gTracingLevel = 1;
    gLogTagLevel = 3;
    gTagsAllDisabled = true;
    // A tagged line at level 2 is above the tracing level 1 and its tag is not enabled while all
    // tags are disabled, so nothing appears.
    auto [out, err] = capture([] { xTrace2a("Device", 2, "void f()", "tagged info"); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // An untagged line passes up to the tag level 3, so this DEBUG line appears even above the
    // tracing level.
    std::tie(out, err) = capture([] { xTrace2a(nullptr, 3, "void f()", "untagged debug %d", 3); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "DEBUG - f untagged debug 3\n");
    // Level 1 is within the tracing level, which admits the line whatever its tag.
    std::tie(out, err) = capture([] { xTrace2a("Device", 1, "void f()", "tagged warning"); });
    EXPECT_EQ(err, "WARNING - f tagged warning\n");
    // An empty tag counts as untagged, and level 4 is above the tag level 3.
    std::tie(out, err) = capture([] { xTrace2a("", 4, "void f()", "too verbose"); });
    EXPECT_EQ(err, "");
}

TEST_F(TraceConsole, EnabledTagsPassAboveTracingLevel)
{
    enabled_ = {"Device"};
    pgTagsEnabled = &enabled_;
    gTagsAllDisabled = true;
    gTracingLevel = 1;
    gLogTagLevel = 3;
    gTracingOutput = TraceToStdout;
    struct Case {
        const char* tag;
        unsigned level;
        bool shown;
    };
    // An enabled tag passes up to the tag level 3 but not at 4; a tag that is not enabled passes
    // only up to the tracing level 1.
    const Case cases[] = {{"Device", 3, true}, {"Timer", 3, false}, {"Timer", 1, true}, {"Device", 4, false}};
    for (const Case& c : cases) {
        auto [out, err] = capture([&] { xTrace2a(c.tag, c.level, "void g()", "m"); });
        EXPECT_EQ(!out.empty(), c.shown) << c.tag << " " << c.level;
        EXPECT_EQ(err, "");
    }
}

TEST_F(TraceConsole, DisabledTagBlocksEvenWhenNotAllDisabled)
{
    disabled_ = {"Timer"};
    pgTagsDisabled = &disabled_;
    gTagsAllDisabled = false;
    gTracingLevel = 1;
    gTracingOutput = TraceToStdout;
    // A disabled tag is filtered above the tracing level, other tags pass since not all tags are
    // disabled, and at level 1 even the disabled tag passes.
    EXPECT_EQ(capture([] { xTrace2a("Timer", 2, "void g()", "m"); }).first, "");
    EXPECT_EQ(capture([] { xTrace2a("Device", 2, "void g()", "m"); }).first, "INFO - g m\n");
    EXPECT_EQ(capture([] { xTrace2a("Timer", 1, "void g()", "m"); }).first, "WARNING - g m\n");
}

// A caller that asks with the line's tag learns what the trace call itself
// would do with it: the console's tag filter counts as well as the levels.
TEST_F(TraceConsole, TaggedLevelWantedExactlyWhenTheLineIsShown)
{
    enabled_ = {"Device"};
    disabled_ = {"Timer"};
    gTracingLevel = 1;
    gLogTagLevel = 3;
    gTracingOutput = TraceToStdout;
    struct Case {
        bool allDisabled;
        const char* tag;
        unsigned level;
    };
    const Case cases[] = {
        {true, "Device", 3}, {true, "Devio", 3},  {true, "Devio", 1},  {true, "Device", 4},
        {false, "Devio", 3}, {false, "Timer", 2}, {false, "Timer", 1}, {true, "", 3},
    };
    for (const Case& c : cases) {
        gTagsAllDisabled = c.allDisabled;
        pgTagsEnabled = &enabled_;
        pgTagsDisabled = &disabled_;
        // A line counts as shown when anything reached standard output.
        const bool shown = !capture([&] { xTrace2a(c.tag, c.level, "void g()", "m"); }).first.empty();
        EXPECT_EQ(xTraceWanted(c.level, c.tag), shown)
            << "all disabled " << c.allDisabled << ", tag " << c.tag << ", level " << c.level;
    }
    // The file takes a line whatever the console's tag filter says.
    gTracingOutput = TraceToStdout | TraceToFile;
    gFileLevel = 3;
    gTagsAllDisabled = true;
    EXPECT_TRUE(xTraceWanted(3, "Devio"));
    gFileLevel = 2;
    // At file level 2 a level-3 line goes nowhere.
    EXPECT_FALSE(xTraceWanted(3, "Devio"));
}

// New tag sets published between two lines of one tag on one thread apply to
// the second line (what the tag sets say of a tag is kept per thread only
// while the sets are the same ones).
TEST_F(TraceConsole, NewTagSetsApplyToTheNextLine)
{
    gTracingOutput = TraceToStdout;
    gTracingLevel = 1;
    gLogTagLevel = 3;
    gTagsAllDisabled = true;
    struct Step {
        TagSet enabled, disabled;
        bool shown;
    };
    // Each step publishes fresh set objects: no enabled tag hides the level-2 line, enabling Timer
    // shows it, disabling Timer hides it, and enabling it again shows it.
    Step steps[] = {{{}, {}, false}, {{"Timer"}, {}, true}, {{}, {"Timer"}, false}, {{"Timer"}, {}, true}};
    for (Step& step : steps) {
        pgTagsEnabled = &step.enabled;
        pgTagsDisabled = &step.disabled;
        // The streamed pointer difference is the index of the failing step.
        EXPECT_EQ(!capture([] { xTrace2a("Timer", 2, "void g()", "m"); }).first.empty(), step.shown) << &step - steps;
    }
}

TEST_F(TraceConsole, EmbeddedTagReplacesTagArgument)
{
    enabled_ = {"api"};
    pgTagsEnabled = &enabled_;
    gTagsAllDisabled = true;
    gTracingOutput = TraceToStdout;
    // The "-api-" prefix makes "api" the filter tag, which is enabled, while the printed message
    // keeps the prefix; the display name drops the return type, namespace and parameters.
    EXPECT_EQ(capture([] {
                  xTrace2a("DeviceManager", 2, "virtual bool devio::DeviceManager::devices()",
                           "-api- exit, returned %d devices", 2);
              }).first,
              "INFO - DeviceManager::devices -api- exit, returned 2 devices\n");
    // Under its own tag the same message is filtered out.
    EXPECT_EQ(capture([] { xTrace2a("DeviceManager", 2, "void f()", "exit"); }).first, "");
}

TEST_F(TraceConsole, RepeatedFunctionNameIsDropped)
{
    gTracingOutput = TraceToStdout;
    const char* fn = "virtual void devio::Device::initDevice(shared_ptr<devio::IDeviceManager>)";
    // "Device::initDevice" at the message start is dropped as a repeat of the display name,
    // leaving "() enter" after a space.
    EXPECT_EQ(capture([&] { xTrace2a(nullptr, 0, fn, "Device::initDevice() enter"); }).first,
              "ERROR - Device::initDevice () enter\n");
    // Both the leading "initDevice " and the following "Device::initDevice " are dropped, leaving
    // "done".
    EXPECT_EQ(capture([&] { xTrace2a(nullptr, 0, fn, "initDevice Device::initDevice done"); }).first,
              "ERROR - Device::initDevice done\n");
    // An empty message still gets the space after the display name.
    EXPECT_EQ(capture([&] { xTrace2a(nullptr, 0, fn, "%s", ""); }).first, "ERROR - Device::initDevice \n");
}

TEST_F(TraceConsole, LongConsoleLineIsCutAgain)
{
    gTracingOutput = TraceToStdout;
    const std::string longText(2000, 'y');
    // The console line adds the level and name to a message already cut to 1023 characters, so it
    // is cut again to 1023, the mark ending in the newline.
    const std::string out = capture([&] { xTrace2a(nullptr, 0, "void f()", "%s", longText.c_str()); }).first;
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.substr(out.size() - 13), " (truncated)\n");
}

TEST_F(TraceConsole, ConsoleIsAsciiAndNotAFormat)
{
    gTracingOutput = TraceToConsole;
    EXPECT_EQ(capture([] { xTrace2a(nullptr, 0, "void f()", "%s", "100%s \xC3\xA9"); }).second, "ERROR - f 100%s ??\n");
}

TEST_F(TraceConsole, AssertTracesFailureOnly)
{
    gTracingOutput = TraceToStdout;
    bool result = false;
    // A failed assertion traces an ERROR line naming the file and line and returns true; a passing
    // one traces nothing and returns false.
    EXPECT_EQ(
        capture([&] { result = xAssert(false, "x != -1", "src/Foo", 12); }).first,
        "ERROR - xAssert src/Foo(12): ASSERT FAILURE! Expression: x != -1\n\n");  // the message keeps its own newline
    EXPECT_TRUE(result);
    EXPECT_EQ(capture([&] { result = xAssert(true, "x != -1", "src/Foo", 12); }).first, "");
    EXPECT_FALSE(result);
}

TEST_F(TraceConsole, LoggingOffTracesNothing)
{
    gEnableTracing = 0;
    // With tracing switched off the call still returns true.
    EXPECT_TRUE(xTrace2a(nullptr, 0, "void f()", "x"));
    auto [out, err] = capture([] { xTrace2a(nullptr, 0, "void f()", "x"); });
    EXPECT_EQ(out + err, "");
}

// A caller does work only to fill in a line when the line's level goes
// somewhere: to a console output up to the console's level, to the file up to
// the file's level, nowhere with logging off.
TEST_F(TraceConsole, LevelWantedOnlyWhereAnOutputTakesIt)
{
    struct Case {
        std::uint32_t enabled, output, consoleLevel, fileLevel;
        unsigned level;
        bool wanted;
    };
    // The file alone takes level 3 at file level 3 but not at 2, whatever the console level;
    // standard output takes it at console level 3, the console not at 2; levels of 1 on both
    // refuse it; no output, or tracing off, refuses even level 0.
    const Case cases[] = {
        {1, TraceToFile, 0, 3, 3, true},
        {1, TraceToFile, 4, 2, 3, false},
        {1, TraceToStdout, 3, 0, 3, true},
        {1, TraceToConsole, 2, 4, 3, false},
        {1, TraceToStdout | TraceToFile, 1, 1, 3, false},
        {1, 0, 4, 4, 0, false},
        {0, TraceToStdout | TraceToConsole | TraceToFile, 4, 4, 0, false},
    };
    for (const Case& c : cases) {
        gEnableTracing = c.enabled;
        gTracingOutput = c.output;
        gLogTagLevel = c.consoleLevel;
        gFileLevel = c.fileLevel;
        EXPECT_EQ(xTraceWanted(c.level), c.wanted) << "output " << c.output << ", console level " << c.consoleLevel
                                                   << ", file level " << c.fileLevel << ", level " << c.level;
    }
}

TEST(TraceLevels, Names)
{
    // Any level above 4, such as 9, is named VERBOSE.
    EXPECT_STREQ(logLevelName(0), "ERROR");
    EXPECT_STREQ(logLevelName(2), "INFO");
    EXPECT_STREQ(logLevelName(4), "VERBOSE");
    EXPECT_STREQ(logLevelName(9), "VERBOSE");
}

TEST_F(TraceConsole, TagsReachingTheTagTestAreRecorded)
{
    gTracingOutput = TraceToConsole;
    capture([] {
        xTrace2a("Device", 3, "void f()", "x");
        xTrace2a("Device", 2, "void f()", "again");
        xTrace2a("Timer", 0, "void f()", "-api- embedded");
        xTrace2a("Quiet", 4, "void f()", "above the tag level");
        xTrace2a("", 0, "void f()", "no tag");
    });
    // pgAllTags points at the set of tags that reached the tag test.
    const TagSet* all = pgAllTags.load();
    ASSERT_NE(all, nullptr);
    // Device is recorded once for its two lines, the embedded api stands in for Timer, and neither
    // the level-4 Quiet line nor the empty tag leaves an entry.
    EXPECT_EQ(*all, (TagSet{"Device", "api", "xlog"}));  // "xlog": the header of the initialisation
}
