// The log buffer, its writer thread and the file lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <stdio_ext.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "XLogPlatformSpecific.h"

namespace devio {
// Looks inside one queue.
struct LogBufferTesting {
    // Offsets in the text ring.
    static std::uint32_t writeOffset(const LogBuffer& q) { return q.textOffsetOf(q.writePosition_.load()); }
    static std::uint32_t readOffset(const LogBuffer& q) { return q.textOffsetOf(q.readPosition_.load()); }
    static const LogBuffer::Entry& lastEntry(const LogBuffer& q)
    {
        const std::uint32_t e = q.slotOf(q.writePosition_.load());
        return q.entryRing_[(e + q.entryCapacity_ - 1) % q.entryCapacity_];
    }
    // Moves an empty queue's positions to the given entries and text bytes
    // before their counts run round to 0.
    static void startBeforeWrap(LogBuffer& q, std::uint32_t entries, std::uint32_t bytes)
    {
        const std::uint64_t at = LogBuffer::pack(q.entrySpan_ - entries, q.textSpan_ - bytes);
        q.readPosition_.store(at);
        q.writePosition_.store(at);
    }
    // As an insert that has taken the queue and not yet reserved its entry.
    static void hold(LogBuffer& q) { q.holders_.fetch_add(1); }
    static void release(LogBuffer& q) { q.holders_.fetch_sub(1); }
};
}  // namespace devio

using namespace devio;
using logtest::fields;
using logtest::findLine;

namespace {

// How long the writer may take to write what is queued: generous, since a
// loaded machine may not run it for a long while; a wait ends once it is written.
constexpr auto kWait = std::chrono::seconds(30);
const char* const kOpen = "bool devio::Device::open()";

// The lines of the file that carry a given tag column.
std::vector<std::vector<std::string>> linesTagged(const std::vector<std::string>& lines, const std::string& column)
{
    std::vector<std::vector<std::string>> out;
    for (const auto& line : lines) {
        auto f = fields(line);
        if (f.size() == 7 && f[5].rfind(column, 0) == 0)
            out.push_back(f);
    }
    return out;
}

// Lines "f <thread> <number>": each thread's numbers 0, 1, 2 ... once each.
void expectEveryMessageOnceInOrder(const std::vector<std::vector<std::string>>& lines, int threads, int messages)
{
    std::map<int, int> next;
    for (const auto& f : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(f[6].c_str(), "f %d %d", &t, &i), 2) << f[6];
        ASSERT_EQ(i, next[t]++) << "thread " << t;
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(threads * messages));
}

}  // namespace

class LogFile : public logtest::FreshLogger {
protected:
    std::vector<std::vector<std::string>> tagged(const std::string& column)
    {
        EXPECT_TRUE(LogBuffer::waitUntilWritten(kWait));
        return linesTagged(home_.logLines(), column);
    }
    // The file's lines once each text is in one, read without flushing (as
    // they are after kWait if none does).
    std::vector<std::string> linesOnceWritten(std::initializer_list<std::string> texts)
    {
        std::vector<std::string> lines;
        const auto end = std::chrono::steady_clock::now() + kWait;
        auto missing = [&] {
            return std::any_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return findLine(lines, t) < 0; });
        };
        while (missing() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lines = home_.logLines();
        }
        return lines;
    }
};

TEST_F(LogFile, LineFields)
{
    ASSERT_TRUE(xTrace2a("Device", 2, kOpen, "a\nb\n"));
    const auto lines = tagged("-Device-");
    ASSERT_EQ(lines.size(), 2u);
    const auto& f = lines[0];
    unsigned long long seconds = 0;
    unsigned micros = 0;
    char end = 0;
    EXPECT_EQ(std::sscanf(f[0].c_str(), "%llu.%6u%c", &seconds, &micros, &end), 2) << f[0];
    EXPECT_EQ(f[0].size() - f[0].find('.'), 7u) << f[0];
    int year, month, day, hour, minute, second, millis;
    EXPECT_EQ(
        std::sscanf(f[1].c_str(), "%4d/%2d/%2d %2d:%2d:%2d.%3d", &year, &month, &day, &hour, &minute, &second, &millis),
        7)
        << f[1];
    EXPECT_EQ(f[1].size(), 23u) << f[1];
    EXPECT_EQ(f[2], std::to_string(::getpid()));
    char thread[64];
    std::snprintf(thread, sizeof thread, "<%05d>.devio.%s", static_cast<int>(XLogPlatformSpecific::getThreadId()),
                  g_procname);
    EXPECT_EQ(f[3], thread);
    EXPECT_EQ(f[4], "2");
    EXPECT_EQ(f[5], "-Device-            ");
    EXPECT_EQ(f[6], "Device::open a");
    EXPECT_EQ(lines[1][6], "> b");
    EXPECT_EQ(lines[1][0], f[0]);
}

TEST_F(LogFile, EmbeddedTagEmptyTextAndRepeatedName)
{
    xTrace2a("DeviceManager", 2, "virtual bool devio::DeviceManager::devices()", "-api- exit, returned %d devices", 2);
    xTrace2a("Empty", 3, kOpen, "%s", "");
    xTrace2a("Repeat", 3, kOpen, "Device::open() enter");
    xTrace2a(nullptr, 4, "main", "no tag");
    auto api = tagged("-api-");
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0][6], "DeviceManager::devices exit, returned 2 devices");
    const auto lines = home_.logLines();
    ASSERT_EQ(linesTagged(lines, "-Empty-").size(), 1u);
    EXPECT_EQ(linesTagged(lines, "-Empty-")[0][6], "Device::open ");
    EXPECT_EQ(linesTagged(lines, "-Repeat-")[0][6], "Device::open () enter");
    ASSERT_EQ(linesTagged(lines, "--  ").size(), 1u);
    EXPECT_EQ(linesTagged(lines, "--  ")[0][6], "main no tag");
}

// Function texts of one length that differ only near their start, one
// buffer reused for all of them (the writer keeps where each text's name
// sits): every line shows its own name.
TEST_F(LogFile, EachLineShowsItsOwnFunctionName)
{
    std::string function;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 100; ++i) {
            char text[64];
            std::snprintf(text, sizeof text, "void devio::C%03d_____________::open()", i);
            function = text;
            xTrace2a("Names", 2, function.c_str(), "line %d", i);
        }
    }
    const auto lines = tagged("-Names-");
    ASSERT_EQ(lines.size(), 200u);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "C%03zu_____________::open line %zu", n % 100, n % 100);
        EXPECT_EQ(lines[n][6], expected) << n;
    }
}

TEST_F(LogFile, LongMessageIsCutAgainOnItsLine)
{
    gTracingOutput = TraceToFile;
    const std::string text(2000, 'z');
    xTrace2a("Long", 0, kOpen, "%s", text.c_str());
    EXPECT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const auto lines = home_.logLines();
    const int at = findLine(lines, "-Long-");
    ASSERT_GE(at, 0);
    EXPECT_EQ(lines[at].size(), 1022u);  // 1023 with the newline
    EXPECT_EQ(lines[at].substr(lines[at].size() - 12), " (truncated)");
}

TEST_F(LogFile, AssertGoesToFile)
{
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(xAssert(false, "x != -1", "src/Foo", 12));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(LogBuffer::waitUntilWritten(kWait));
    EXPECT_GE(findLine(home_.logLines(), "xAssert src/Foo(12): ASSERT FAILURE! Expression: x != -1"), 0);
}

TEST_F(LogFile, FirstTraceStartsOneWriterAcrossThreads)
{
    constexpr int kThreads = 6;
    logtest::runTogether(kThreads, [](int) { xTrace2a("First", 2, "void f()", "go"); });
    EXPECT_EQ(xlog_testing::writerStarts(), 1u);
    EXPECT_EQ(tagged("-First-").size(), static_cast<std::size_t>(kThreads));
}

TEST_F(LogFile, IdleFlushAndFirstFlushOnce)
{
    LogBuffer::setIdleFlushInterval(std::chrono::milliseconds(30));
    xTrace2a("Idle", 2, "void f()", "waiting for the flush");
    // No explicit flush: the writer flushes after the idle interval.
    // The writer's first flush may come before it has written the message: the
    // message then comes with the next idle flush.
    std::vector<std::string> lines = linesOnceWritten({"First flush", "waiting for the flush"});
    EXPECT_GE(findLine(lines, "waiting for the flush"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    lines = home_.logLines();
    const int first = findLine(lines, "First flush");
    EXPECT_GE(first, 0);
    EXPECT_EQ(findLine(lines, "First flush", first + 1), -1);
}

// The log file has a stream buffer of 64 KiB, and the writer hands each batch
// to the file before it sleeps: a line reaches the file within a batch
// period, long before the idle flush, without anyone flushing.
TEST_F(LogFile, BatchReachesTheFileBeforeTheWriterSleeps)
{
    LogBuffer::setIdleFlushInterval(std::chrono::seconds(600));
    xTrace2a("Batch", 2, "void f()", "first");
    EXPECT_GE(findLine(linesOnceWritten({"first"}), "first"), 0);
    std::lock_guard<std::mutex> lock(logFileMutex());
    ASSERT_NE(fpLog, nullptr);
    EXPECT_EQ(__fbufsize(fpLog), std::size_t{1} << 16);
}

TEST_F(LogFile, ShutdownDrainsThenWritesDirectly)
{
    for (int i = 0; i < 200; ++i)
        xTrace2a("Before", 4, "void f()", "queued %d", i);
    LogBuffer::shutdown();
    EXPECT_TRUE(LogBuffer::shutting_down());
    // Written and flushed by this thread at once.
    xTrace2a("After", 2, "void f()", "direct");
    auto lines = home_.logLines();
    const char* const steps[] = {"_shutdown set to true", "notifying logging thread of shutdown", "joining log thread",
                                 "freeing tag info", "logging is now direct to file, all tags enabled"};
    int at = 0;
    for (const char* step : steps) {
        at = findLine(lines, std::string("LogBuffer::shutdown ") + step, at);
        EXPECT_GE(at, 0) << step;
    }
    EXPECT_GE(findLine(lines, "log thread exiting"), 0);
    EXPECT_GT(findLine(lines, "-After-"), at);
    const auto before = linesTagged(lines, "-Before-");
    ASSERT_EQ(before.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(before[i][6], "f queued " + std::to_string(i));
    // Tag sets are gone; a trace with a tag still works.
    EXPECT_EQ(pgTagsEnabled.load(), nullptr);
    EXPECT_EQ(pgAllTags.load(), nullptr);
    gTracingOutput = TraceToFile;
    xTrace2a("Device", 0, "void f()", "tagged after shutdown");
    LogBuffer::shutdown();
    lines = home_.logLines();
    EXPECT_GE(findLine(lines, "tagged after shutdown"), 0);
    EXPECT_GE(findLine(lines, "LogBuffer::shutdown already shut down"), 0);
}

TEST_F(LogFile, TracesRacingShutdownAreAllWritten)
{
    // A small first queue: shutdown comes while replaced queues still hold messages.
    xlog_testing::reset({.firstEntries = 32, .firstBytes = 4096});
    constexpr int kThreads = 4, kMessages = 300;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) {}
            for (int i = 0; i < kMessages; ++i)
                while (!xTrace2a("Race", 4, "void f()", "%d %d", t, i))
                    std::this_thread::yield();  // dropped while the queue was full
        });
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LogBuffer::shutdown();
    for (auto& thread : threads)
        thread.join();
    const auto lines = linesTagged(home_.logLines(), "-Race-");
    expectEveryMessageOnceInOrder(lines, kThreads, kMessages);
}

TEST_F(LogFile, WriteFailuresCloseTheFile)
{
    xTrace2a(nullptr, 2, "void f()", "open the file");
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    FILE* full = std::fopen("/dev/full", "w");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    std::setvbuf(full, nullptr, _IONBF, 0);
    {
        std::lock_guard<std::mutex> lock(logFileMutex());
        std::fclose(fpLog);
        fpLog = full;
    }
    gTracingOutput = TraceToFile | TraceToConsole;
    ::testing::internal::CaptureStderr();
    // Several lines, which the writer may take in one run: the first failure
    // closes the file, once, and the lines after it are taken off the queue.
    for (int i = 0; i < 5; ++i)
        xTrace2a("Device", 2, "void f()", "lost %d", i);
    EXPECT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string failure = "fputs failed in output_to_file, errno=28";
    const auto first = err.find(failure);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(failure, first + 1), std::string::npos) << err;
    EXPECT_EQ(fpLog, nullptr);
    // Later traces are dropped from the file without trouble.
    EXPECT_TRUE(xTrace2a("Device", 2, "void f()", "nowhere"));
    EXPECT_TRUE(LogBuffer::waitUntilWritten(kWait));
}

TEST_F(LogFile, FailedIdleFlushClosesTheFile)
{
    xTrace2a(nullptr, 2, "void f()", "open the file");
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    FILE* full = std::fopen("/dev/full", "w");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    {
        std::lock_guard<std::mutex> lock(logFileMutex());
        std::fclose(fpLog);
        fpLog = full;  // buffered: the line fails only at the flush
    }
    gTracingOutput = TraceToFile | TraceToConsole;
    ::testing::internal::CaptureStderr();
    LogBuffer::setIdleFlushInterval(std::chrono::milliseconds(20));
    xTrace2a("Device", 2, "void f()", "lost at the flush");
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!closed && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(logFileMutex());
        closed = fpLog == nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(err.find("fflush failed in logthreadproc, errno=28"), std::string::npos) << err;
}

// Tiny queues with no writer thread: the test writes out with
// output_from_oldest_buffer() itself.
TEST_F(LogFile, ForkedChildWritesDirectly)
{
    xTrace2a("Parent", 2, "void f()", "before fork");
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    xTrace2a("Parent", 2, "void f()", "queued, maybe unflushed");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        xTrace2a("Child", 2, "void f()", "from the child");
        ::_exit(LogBuffer::shutting_down() ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    xTrace2a("Parent", 2, "void f()", "after fork");
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const auto lines = home_.logLines();
    EXPECT_EQ(linesTagged(lines, "-Child-").size(), 1u);
    EXPECT_EQ(linesTagged(lines, "-Parent-").size(), 3u);
}

TEST_F(LogFile, LoggingSwitchedOffAndOnKeepsTheFile)
{
    xTrace2a("Switch", 2, "void f()", "on");
    EnableLogging(false);
    EXPECT_FALSE(gInitialized.load());
    EXPECT_TRUE(xTrace2a("Switch", 0, "void f()", "off"));
    EnableLogging(true);
    SetTraceOutput(TraceToFile);
    xTrace2a("Switch", 2, "void f()", "on again");
    EXPECT_TRUE(gInitialized.load());
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const auto lines = home_.logLines();  // one file
    const auto switched = linesTagged(lines, "-Switch-");
    ASSERT_EQ(switched.size(), 2u);
    EXPECT_EQ(switched[1][6], "f on again");
    // The second initialisation wrote its header again.
    EXPECT_GT(findLine(lines, "procname=", findLine(lines, "procname=") + 1), 0);
}

class LogCapacity : public LogFile {
protected:
    xlog_testing::Options options() override { return {.startWriter = false}; }
    void SetUp() override
    {
        LogFile::SetUp();
        // Initialise now, with the file only, so that the header is not in the way.
        gTracingOutput = TraceToFile;
        xLogInit();
        drain();
    }
    // A fresh current queue of the given size.
    static std::shared_ptr<LogBuffer> useQueue(unsigned long entries, unsigned long bytes)
    {
        xlog_testing::replaceQueue(entries, bytes);
        return xlog_testing::currentBuffer();
    }
    static void drain()
    {
        while (LogBuffer::output_from_oldest_buffer()) {}
    }
};

TEST_F(LogCapacity, FullQueueDropsAndReportsOverrun)
{
    // Entries never wrap onto the next one to write: 10 - 2 messages fit.
    const auto queue = useQueue(10, 100000);
    while (queue->usedEntries() < 8)
        ASSERT_TRUE(xTrace2a("Fill", 2, "void f()", "fill"));
    EXPECT_FALSE(xTrace2a("Fill", 2, "void f()", "dropped"));
    // The console is skipped for a dropped message too.
    gTracingOutput = TraceToFile | TraceToStdout;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(xTrace2a(nullptr, 0, "void f()", "dropped too"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    gTracingOutput = TraceToFile;
    drain();
    EXPECT_TRUE(xTrace2a("Next", 2, "void f()", "room again"));
    drain();
    LogBuffer::waitUntilWritten(kWait);
    const auto lines = home_.logLines();
    const int report = findLine(lines, "xLog overrun detected by reader, lost 2 messages around this time");
    EXPECT_GE(report, 0);
    // Reported by the first insert that found room (here the writer's own trace of the growth).
    EXPECT_GT(findLine(lines, "room again"), report);
    EXPECT_EQ(findLine(lines, "dropped"), -1);
}

TEST_F(LogCapacity, LongTagOrFunctionNeverOverrunsTheRing)
{
    useQueue(10, 1000);
    const std::string longName(1500, 'n');
    EXPECT_FALSE(xTrace2a(longName.c_str(), 2, "void f()", "x"));
    EXPECT_FALSE(xTrace2a("T", 2, longName.c_str(), "x"));
    const std::string almost(880, 'a');  // fits the text ring but not its 100 free bytes
    EXPECT_FALSE(xTrace2a("T", 2, almost.c_str(), "x"));
    EXPECT_TRUE(xTrace2a("T", 2, "void f()", "small"));
}

TEST_F(LogCapacity, TextThatDoesNotFitTheTailStartsAtZero)
{
    const auto queue = useQueue(100, 10000);
    // Move the write offset near the end of the ring, writing out as we go so
    // that nothing grows.
    const std::string chunk(200, 'c');
    while (LogBufferTesting::writeOffset(*queue) < 9800) {
        ASSERT_TRUE(queue->insert_nonstatic(0, 0, 1, 2, "Chunk", "f", chunk.c_str(),
                                            static_cast<std::uint32_t>(std::min<std::size_t>(
                                                chunk.size(), 9800 - LogBufferTesting::writeOffset(*queue)))));
        while (queue->output() == LogBuffer::Step::Wrote) {}
    }
    const std::uint32_t offset = LogBufferTesting::writeOffset(*queue);
    const std::uint32_t tail = 10000 - offset;
    const std::string text(tail, 'w');  // need = tail + 6 + 1 + 5 > tail
    ASSERT_TRUE(
        queue->insert_nonstatic(0, 0, 1, 2, "Wrap", "f", text.c_str(), static_cast<std::uint32_t>(text.size())));
    const LogBuffer::Entry& entry = LogBufferTesting::lastEntry(*queue);
    EXPECT_EQ(entry.skipped, tail);
    EXPECT_EQ(entry.textLength, tail + 4 + 1 + 5);
    EXPECT_EQ(LogBufferTesting::writeOffset(*queue), tail + 10);
    ASSERT_TRUE(queue->insert_nonstatic(0, 0, 1, 2, "After", "f", "next", 4));
    EXPECT_EQ(queue->output(), LogBuffer::Step::Wrote);
    EXPECT_EQ(LogBufferTesting::readOffset(*queue), tail + 10);
    EXPECT_EQ(queue->output(), LogBuffer::Step::Wrote);
    EXPECT_EQ(queue->output(), LogBuffer::Step::Empty);
    LogBuffer::waitUntilWritten(kWait);
    const auto lines = home_.logLines();
    const auto wrap = linesTagged(lines, "-Wrap-");
    ASSERT_EQ(wrap.size(), 1u);
    EXPECT_EQ(wrap[0][6], "f " + text);
    EXPECT_EQ(linesTagged(lines, "-After-")[0][6], "f next");
}

// The writer takes the filled messages of a queue in runs: in order, at most
// as many as it asks for, and the queue's positions move past all of them.
TEST_F(LogCapacity, MessagesAreWrittenInRunsInOrder)
{
    const auto queue = useQueue(100, 10000);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(xTrace2a("Run", 2, "void f()", "m%d", i));
    EXPECT_EQ(LogBuffer::pending(), 5u);
    EXPECT_EQ(queue->output(3), LogBuffer::Step::Wrote);
    EXPECT_EQ(LogBuffer::pending(), 2u);
    EXPECT_EQ(queue->output(32), LogBuffer::Step::Wrote);
    EXPECT_EQ(LogBuffer::pending(), 0u);
    EXPECT_EQ(LogBufferTesting::readOffset(*queue), LogBufferTesting::writeOffset(*queue));
    EXPECT_EQ(queue->output(32), LogBuffer::Step::Empty);
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const auto lines = linesTagged(home_.logLines(), "-Run-");
    ASSERT_EQ(lines.size(), 5u);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i][6], "f m" + std::to_string(i));
}

TEST_F(LogCapacity, NumberFieldsArePrintfs)
{
    const auto queue = useQueue(100, 10000);
    struct Case {
        long long steadyTime;
        unsigned threadId;
        unsigned level;
    };
    const Case cases[] = {{0, 0, 0},
                          {5, 7, 1},
                          {1000000, 12345, 2},
                          {12345678901LL, 123456, 3},
                          {99000100, 4294967295u, 4},
                          {1000000000000LL, 99, 9}};
    for (const Case& c : cases) {
        ASSERT_TRUE(
            queue->insert_nonstatic(c.steadyTime, 1700000000123456LL, c.threadId, c.level, "Numbers", "f", "n", 1));
        while (queue->output() == LogBuffer::Step::Wrote) {}
    }
    LogBuffer::waitUntilWritten(kWait);
    const auto lines = linesTagged(home_.logLines(), "-Numbers-");
    ASSERT_EQ(lines.size(), std::size(cases));
    char time[32];
    time_string(1700000000123456LL, time, sizeof time);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Case& c = cases[i];
        char expected[128];
        std::snprintf(expected, sizeof expected, "%llu.%06u|%s|%d|<%05d>.devio.%s|%d",
                      static_cast<unsigned long long>(c.steadyTime / 1000000),
                      static_cast<unsigned>(c.steadyTime % 1000000), time, static_cast<int>(::getpid()),
                      static_cast<int>(c.threadId), g_procname, static_cast<int>(c.level));
        const auto& f = lines[i];
        EXPECT_EQ(f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4], expected);
    }
}

// Growth up to caps made small: a queue at the real caps takes many seconds
// to make under ThreadSanitizer (QueueSizesAreCapped checks those).
class LogGrowth : public LogCapacity {
protected:
    static constexpr std::uint32_t kCapEntries = 300, kCapBytes = 64000;
    xlog_testing::Options options() override
    {
        return {.startWriter = false, .maxEntries = kCapEntries, .maxBytes = kCapBytes};
    }
};

TEST_F(LogGrowth, ByEntriesAndByBytes)
{
    struct Case {
        unsigned long entries, bytes;
        int messages;
        std::size_t length;
        std::uint32_t newEntries, newBytes;
    };
    const Case cases[] = {
        {30, 30000, 10, 10, 90, 60000},  // a third of the entries: entries x3, bytes x2
        {30, 3000, 5, 200, 60, 9000},    // a third of the bytes: entries x2, bytes x3
        {30, 30000, 9, 10, 30, 30000},   // below both marks: no growth
        // Growth stops at the caps (a slow writer must not take gigabytes).
        {kCapEntries, 3000, 5, 200, kCapEntries, 9000},
        {30, 40000, 10, 10, 90, kCapBytes},
    };
    for (const Case& c : cases) {
        useQueue(c.entries, c.bytes);
        const std::string text(c.length, 'g');
        const std::string tag = "Grow" + std::to_string(&c - cases);
        for (int i = 0; i < c.messages; ++i)
            ASSERT_TRUE(xTrace2a(tag.c_str(), 2, "f", "%s", text.c_str()));
        const auto before = xlog_testing::currentBuffer();
        ASSERT_TRUE(LogBuffer::output_from_oldest_buffer());
        const auto after = xlog_testing::currentBuffer();
        EXPECT_EQ(after->entryCapacity(), c.newEntries) << c.entries << "/" << c.bytes;
        EXPECT_EQ(after->textCapacity(), c.newBytes) << c.entries << "/" << c.bytes;
        drain();
        LogBuffer::waitUntilWritten(kWait);
        const auto lines = home_.logLines();
        EXPECT_EQ(linesTagged(lines, "-" + tag + "-").size(), static_cast<std::size_t>(c.messages));
        if (after != before) {
            char expected[128];
            std::snprintf(expected, sizeof expected, "xLog enlarged buffer from %lu/%lu to %u/%u", c.entries, c.bytes,
                          c.newEntries, c.newBytes);
            EXPECT_GE(findLine(lines, expected), 0) << expected;
        }
    }
}

TEST_F(LogCapacity, QueueSizesAreCapped)
{
    const auto queue = useQueue(std::uint64_t{LogBuffer::kMaxEntries} * 4, std::uint64_t{LogBuffer::kMaxTextBytes} * 2);
    EXPECT_EQ(queue->entryCapacity(), LogBuffer::kMaxEntries);
    EXPECT_EQ(queue->textCapacity(), LogBuffer::kMaxTextBytes);
}

TEST_F(LogCapacity, RetiredQueueIsWrittenFirstAndDroppedWhenEmpty)
{
    useQueue(30, 300000);
    for (int i = 0; i < 10; ++i)
        xTrace2a("Old", 2, "f", "old %d", i);
    const auto first = xlog_testing::currentBuffer();
    ASSERT_TRUE(LogBuffer::output_from_oldest_buffer());  // grows and writes one old message
    ASSERT_NE(xlog_testing::currentBuffer(), first);
    EXPECT_EQ(xlog_testing::retiredCount(), 1u);
    xTrace2a("New", 2, "f", "new");
    // A thread that took the old queue before it was replaced still inserts into it.
    ASSERT_TRUE(first->insert_nonstatic(0, 0, 1, 2, "Late", "f", "late", 4));
    drain();
    LogBuffer::waitUntilWritten(kWait);
    auto lines = home_.logLines();
    EXPECT_LT(findLine(lines, "-Late-"), findLine(lines, "-New-"));
    EXPECT_LT(findLine(lines, "old 9"), findLine(lines, "-Late-"));
    // A second growth retires the second queue and drops the empty first one.
    for (int i = 0; i < 30; ++i)
        xTrace2a("More", 2, "f", "more %d", i);
    drain();
    EXPECT_EQ(xlog_testing::retiredCount(), 1u);
    LogBuffer::waitUntilWritten(kWait);
    lines = home_.logLines();
    EXPECT_GE(findLine(lines, "xLog deleting old log buffer containing 0/0"), 0);
    EXPECT_EQ(linesTagged(lines, "-More-").size(), 30u);
}

// A thread may take the queue just before it is replaced and reserve its
// entry there only after its next message went to the new queue: nothing of
// the new queue is written while an insert still holds a replaced one.
TEST_F(LogCapacity, AnInsertHoldingAReplacedQueueKeepsItsThreadsOrder)
{
    useQueue(30, 300000);
    for (int i = 0; i < 10; ++i)
        xTrace2a("Old", 2, "f", "old %d", i);
    const auto first = xlog_testing::currentBuffer();
    LogBufferTesting::hold(*first);
    ASSERT_TRUE(LogBuffer::output_from_oldest_buffer());  // grows and writes the old messages
    ASSERT_NE(xlog_testing::currentBuffer(), first);
    ASSERT_TRUE(xTrace2a("New", 2, "f", "new"));
    const std::uint32_t pending = LogBuffer::pending();  // New and the growth's own line
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(LogBuffer::output_from_oldest_buffer());  // not done: the old queue may still get one
    EXPECT_EQ(LogBuffer::pending(), pending);
    ASSERT_TRUE(first->insert_nonstatic(0, 0, 1, 2, "Late", "f", "late", 4));
    LogBufferTesting::release(*first);
    drain();
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const auto lines = home_.logLines();
    ASSERT_GE(findLine(lines, "-Late-"), 0);
    EXPECT_LT(findLine(lines, "-Late-"), findLine(lines, "-New-"));
}

// The positions count on past the rings' ends and run round to 0 after many
// laps: a queue that fills up and is written out across that point takes
// what fits, refuses what does not, and loses or overwrites nothing.
TEST_F(LogCapacity, PositionsRunRoundWithoutLosingAMessage)
{
    struct Case {
        std::uint32_t entries, bytes;  // before the counts run round
    };
    const Case cases[] = {{1, 1}, {3, 150}, {9, 600}, {12, 2500}};
    LogBuffer::g().maxEntries = 10;
    LogBuffer::g().maxBytes = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + "/" + std::to_string(c.bytes));
        const auto queue = useQueue(10, 1000);
        LogBufferTesting::startBeforeWrap(*queue, c.entries, c.bytes);
        ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
        const std::size_t from = home_.logLines().size();
        std::vector<std::string> queued;
        int n = 0;
        for (int round = 0; round < 5; ++round) {
            for (;; ++n) {
                std::string text(1 + static_cast<std::size_t>(n * 37 % 160), 'a' + static_cast<char>(n % 26));
                std::memcpy(text.data(), std::to_string(n).c_str(), std::to_string(n).size());
                const std::uint32_t used = queue->usedBytes(), tail = 1000 - LogBufferTesting::writeOffset(*queue);
                const std::uint32_t need = static_cast<std::uint32_t>(text.size()) + 10;
                const bool fits = queue->usedEntries() + 2 < 10 && used + need + 100 + (need <= tail ? 0 : tail) < 1000;
                ASSERT_EQ(queue->insert_nonstatic(0, 0, 1, 2, "Wrap", "f", text.c_str(),
                                                  static_cast<std::uint32_t>(text.size())),
                          fits)
                    << n;
                if (!fits)
                    break;
                queued.push_back("f " + text);
                ASSERT_LE(queue->usedEntries(), 8u);
                ASSERT_LT(queue->usedBytes(), 900u);
            }
            LogBuffer::g().overrunCount = 0;
            while (queue->output(32) == LogBuffer::Step::Wrote) {}
            ASSERT_EQ(queue->usedEntries(), 0u);
            ASSERT_EQ(queue->usedBytes(), 0u);
        }
        ASSERT_EQ(LogBuffer::pending(), 0u);
        ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
        const auto all = home_.logLines();
        const auto lines =
            linesTagged({all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()}, "-Wrap-");
        ASSERT_EQ(lines.size(), queued.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i][6], queued[i]) << i;
    }
}

namespace {
// Holds up inserts between their loads of the queue's positions until the
// test lets them go: each thread that sets tPauseHere is held once.
struct PositionLoadPause {
    std::mutex mutex;
    std::condition_variable changed;
    int reached = 0;
    bool released = false;
};
PositionLoadPause gPause;
thread_local bool tPauseHere = false;

void pauseThisThreadOnce()
{
    if (!tPauseHere)
        return;
    tPauseHere = false;
    std::unique_lock<std::mutex> lock(gPause.mutex);
    ++gPause.reached;
    gPause.changed.notify_all();
    gPause.changed.wait_for(lock, kWait, [] { return gPause.released; });
}

void armPause()
{
    std::lock_guard<std::mutex> lock(gPause.mutex);
    gPause.reached = 0;
    gPause.released = false;
}

// True once the given number of threads are held.
bool waitUntilHeld(int threads)
{
    std::unique_lock<std::mutex> lock(gPause.mutex);
    return gPause.changed.wait_for(lock, kWait, [&] { return gPause.reached == threads; });
}

void releaseHeld()
{
    {
        std::lock_guard<std::mutex> lock(gPause.mutex);
        gPause.released = true;
    }
    gPause.changed.notify_all();
}
}  // namespace

// An insert held up while other threads' messages are queued and written out
// past the place it saw as the queue's end still finds the queue nearly empty:
// its message is queued, nothing is reported lost.
TEST_F(LogCapacity, AnInsertHeldUpWhileOthersAreWrittenOutIsNotDropped)
{
    useQueue(100, 10000);
    armPause();
    xlog_testing::setBetweenPositionLoads(pauseThisThreadOnce);
    std::thread slow([] {
        tPauseHere = true;
        EXPECT_TRUE(xTrace2a("Slow", 2, "void f()", "held up"));
    });
    if (!waitUntilHeld(1)) {
        releaseHeld();
        slow.join();
        FAIL() << "the insert was not held";
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(xTrace2a("Quick", 2, "void f()", "quick %d", i));
    drain();
    releaseHeld();
    slow.join();
    xlog_testing::setBetweenPositionLoads(nullptr);
    drain();
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const auto lines = home_.logLines();
    EXPECT_EQ(linesTagged(lines, "-Quick-").size(), 3u);
    EXPECT_EQ(linesTagged(lines, "-Slow-").size(), 1u);
    EXPECT_EQ(findLine(lines, "overrun detected"), -1);
}

// Two inserts held up after loading the read position while the writer goes
// round the queue see it as it is when they go on. One whose read position is
// a lap behind, in the entries or in the text, never takes a full queue for a
// nearly empty one: its message is dropped and counted, and nothing queued is
// lost or overwritten. One whose read position was loaded before the queue
// was emptied never takes it for full: its message is queued.
TEST_F(LogCapacity, InsertsHeldWhileTheWriterGoesRoundSeeTheQueueAsItIs)
{
    struct Case {
        const char* what;
        std::uint32_t entries, bytes;
        std::size_t fillLength, heldLength;  // a message takes its length + 10 bytes of text
        int writtenFirst;                    // queued and written out once the two are held
        int fill;                            // then queued: the queue is full after them
        bool writeOutFill;                   // then written out as well
        bool heldQueued;
    };
    const Case cases[] = {
        // 2 written out, 8 of 10 entries in use: the read position they hold is 2 behind a lap.
        {"entries a lap behind, full", 10, 100000, 10, 10, 2, 8, false, false},
        // Text from 400 round to 200, 800 of 1000 bytes in use; the held ones
        // would overwrite the oldest queued text.
        {"text a lap behind, full", 100, 1000, 190, 240, 2, 4, false, false},
        {"entries emptied meanwhile", 10, 100000, 10, 10, 0, 8, true, true},
        {"text emptied meanwhile", 100, 1000, 190, 240, 0, 4, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Queues of these sizes that do not grow.
        LogBuffer::g().maxEntries = c.entries;
        LogBuffer::g().maxBytes = c.bytes;
        const auto queue = useQueue(c.entries, c.bytes);
        ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
        const std::size_t from = home_.logLines().size();
        int traced = 0;
        const auto fillText = [&](int n) {
            std::string text(c.fillLength, 'a' + static_cast<char>(n % 26));
            std::memcpy(text.data(), std::to_string(n).c_str(), std::to_string(n).size());
            return text;
        };
        const auto fill = [&](int count) {
            for (int i = 0; i < count; ++i, ++traced)
                ASSERT_TRUE(xTrace2a("Fill", 2, "f", "%s", fillText(traced).c_str()));
        };
        fill(c.writtenFirst);

        armPause();
        xlog_testing::setBetweenPositionLoads(pauseThisThreadOnce);
        const std::string heldText(c.heldLength, 'h');
        std::array<bool, 2> queued{};
        std::vector<std::thread> held;
        for (bool& result : queued)
            held.emplace_back([&] {
                tPauseHere = true;
                result = xTrace2a("Held", 2, "f", "%s", heldText.c_str());
            });
        const bool bothHeld = waitUntilHeld(2);
        if (bothHeld) {
            drain();
            fill(c.fill);
            if (c.writeOutFill)
                drain();
        }
        releaseHeld();
        for (auto& thread : held)
            thread.join();
        xlog_testing::setBetweenPositionLoads(nullptr);
        ASSERT_TRUE(bothHeld);
        ASSERT_EQ(traced, c.writtenFirst + c.fill);
        EXPECT_EQ(queued[0], c.heldQueued);
        EXPECT_EQ(queued[1], c.heldQueued);

        drain();  // room again: the next message reports what was lost
        ASSERT_TRUE(xTrace2a("After", 2, "f", "after"));
        drain();
        ASSERT_EQ(LogBuffer::pending(), 0u);
        ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
        EXPECT_EQ(queue->usedEntries(), 0u);
        const auto all = home_.logLines();
        const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                             all.end());
        const auto fills = linesTagged(lines, "-Fill-");
        ASSERT_EQ(fills.size(), static_cast<std::size_t>(traced));
        for (int n = 0; n < traced; ++n)
            EXPECT_EQ(fills[static_cast<std::size_t>(n)][6], "f " + fillText(n));
        const auto helds = linesTagged(lines, "-Held-");
        EXPECT_EQ(helds.size(), c.heldQueued ? 2u : 0u);
        for (const auto& f : helds)
            EXPECT_EQ(f[6], "f " + heldText);
        const int report = findLine(lines, "xLog overrun detected");
        if (c.heldQueued) {
            EXPECT_EQ(report, -1);
        } else {
            EXPECT_EQ(report, findLine(lines, "lost 2 messages around this time"));
            EXPECT_GE(report, 0);
            EXPECT_LT(report, findLine(lines, "-After-"));
        }
    }
}

TEST(LogTime, Fields)
{
    char buffer[40];
    seconds_since_start(12345678901LL, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "12345.678901");
    seconds_since_start(5, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "0.000005");
    time_string(1700000000123456LL, buffer, sizeof buffer);
    EXPECT_EQ(std::strlen(buffer), 23u);
    EXPECT_STREQ(buffer + 19, ".123");
}

// Many threads insert at once into a small first queue that grows on the way:
// every message arrives once and in order per thread.
TEST(LogStress, ManyThreadsEveryMessageOnceInOrder)
{
    logtest::TempHome home;
    xlog_testing::reset({.firstEntries = 64, .firstBytes = 8192});
    gTracingOutput = TraceToFile;
    constexpr int kThreads = 8, kMessages = 4000;
    std::array<int, kThreads> threadIds{};
    logtest::runTogether(kThreads, [&](int t) {
        threadIds[t] = static_cast<int>(XLogPlatformSpecific::getThreadId());
        for (int i = 0; i < kMessages; ++i)
            while (!xTrace2a("Stress", 4, "void f()", "%d %d", t, i))
                std::this_thread::yield();  // dropped while the queue was full: try again
    });
    ASSERT_TRUE(LogBuffer::waitUntilWritten(std::chrono::seconds(20)));
    const auto lines = linesTagged(home.logLines(), "-Stress-");
    expectEveryMessageOnceInOrder(lines, kThreads, kMessages);
    // Each line names the thread that traced it (more threads than the
    // writer keeps those fields of).
    for (const auto& f : lines) {
        int t = -1;
        ASSERT_EQ(std::sscanf(f[6].c_str(), "f %d", &t), 1) << f[6];
        char thread[64];
        std::snprintf(thread, sizeof thread, "<%05d>.devio.%s", threadIds.at(static_cast<std::size_t>(t)), g_procname);
        ASSERT_EQ(f[3], thread) << f[6];
    }
    xlog_testing::reset();
}

// Many threads trace into a queue of 10 entries and 1000 bytes that cannot
// grow, giving way between their loads of the queue's positions so that the
// writer and the others often go round the queue meanwhile: a message that
// finds the queue full is dropped and traced again; every message arrives
// once, whole and in order per thread.
TEST(LogStress, ATinyQueueThatCannotGrowLosesNothing)
{
    logtest::TempHome home;
    xlog_testing::reset({.firstEntries = 10, .firstBytes = 1000, .maxEntries = 10, .maxBytes = 1000});
    gTracingOutput = TraceToFile;
    xlog_testing::setBetweenPositionLoads([] { std::this_thread::yield(); });
    constexpr int kThreads = 6, kMessages = 3000;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    const auto pad = [](int t, int i) { return std::string(static_cast<std::size_t>((i * 7 + t * 13) % 60), 'p'); };
    std::atomic<bool> stuck{false};
    logtest::runTogether(kThreads, [&](int t) {
        for (int i = 0; i < kMessages && !stuck; ++i) {
            while (!xTrace2a("Stress", 4, "void f()", "%d %d %s", t, i, pad(t, i).c_str())) {
                if (std::chrono::steady_clock::now() > deadline) {
                    stuck = true;  // the queue stays full: nothing is written out any more
                    break;
                }
                std::this_thread::yield();
            }
        }
    });
    xlog_testing::setBetweenPositionLoads(nullptr);
    ASSERT_FALSE(stuck);
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const auto lines = linesTagged(home.logLines(), "-Stress-");
    expectEveryMessageOnceInOrder(lines, kThreads, kMessages);
    for (const auto& f : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(f[6].c_str(), "f %d %d", &t, &i), 2) << f[6];
        ASSERT_EQ(f[6], "f " + std::to_string(t) + " " + std::to_string(i) + " " + pad(t, i));
    }
    xlog_testing::reset();
}

class LogPurge : public logtest::FreshLogger {
protected:
    void makeFile(const std::string& path, int daysOld)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "x";
        const timespec times[2] = {{now_ - daysOld * 86400L, 0}, {now_ - daysOld * 86400L, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    const time_t now_ = std::time(nullptr);
};

TEST_F(LogPurge, OldFilesOfThisProgramOnly)
{
    const std::string folder = home_.logFolder() + "/";
    const std::string outside = home_.path() + "/outside/";
    makeFile(folder + "xlog_20260101_000000_1_Prog_devio.dblog", 8);
    makeFile(folder + "xlog_20260103_000000_2_Prog_devio.dblog", 6);
    makeFile(folder + "xlog_20260109_000000_3_Prog_devio.dblog", 0);
    makeFile(folder + "xlog_20250101_000000_4_Other_devio.dblog", 300);
    makeFile(folder + "xlog_20250101_000000_5_Prog_other.dblog", 300);
    makeFile(folder + "xlog_sub/xlog_20250101_000000_6_Prog_devio.dblog", 30);  // relative path starts with xlog_
    makeFile(folder + "sub/xlog_20250101_000000_7_Prog_devio.dblog", 30);       // relative path does not
    // Links out of the folder are not followed.
    makeFile(outside + "xlog_20250101_000000_8_Prog_devio.dblog", 30);
    makeFile(outside + "inner/xlog_20250101_000000_9_Prog_devio.dblog", 30);
    ASSERT_EQ(::symlink((outside + "xlog_20250101_000000_8_Prog_devio.dblog").c_str(),
                        (folder + "xlog_20250101_000000_10_Prog_devio.dblog").c_str()),
              0);
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "xlog_linked").c_str()), 0);

    gTracingOutput = TraceToFile;
    xTrace2a(nullptr, 2, "f", "start");  // opens this run's file
    XLogPlatformSpecific::purgeOldLogFiles("Prog", "devio");
    auto exists = [](const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); };
    EXPECT_FALSE(exists(folder + "xlog_20260101_000000_1_Prog_devio.dblog"));
    EXPECT_TRUE(exists(folder + "xlog_20260103_000000_2_Prog_devio.dblog"));
    EXPECT_TRUE(exists(folder + "xlog_20260109_000000_3_Prog_devio.dblog"));
    EXPECT_TRUE(exists(folder + "xlog_20250101_000000_4_Other_devio.dblog"));
    EXPECT_TRUE(exists(folder + "xlog_20250101_000000_5_Prog_other.dblog"));
    EXPECT_FALSE(exists(folder + "xlog_sub/xlog_20250101_000000_6_Prog_devio.dblog"));
    EXPECT_TRUE(exists(folder + "sub/xlog_20250101_000000_7_Prog_devio.dblog"));
    EXPECT_TRUE(exists(outside + "xlog_20250101_000000_8_Prog_devio.dblog"));
    EXPECT_TRUE(exists(outside + "inner/xlog_20250101_000000_9_Prog_devio.dblog"));
    EXPECT_TRUE(exists(folder + "xlog_20250101_000000_10_Prog_devio.dblog"));
    ASSERT_TRUE(LogBuffer::waitUntilWritten(kWait));
    const auto lines = home_.logLines();
    EXPECT_GE(findLine(lines, "Purging 8 day old log file " + folder + "xlog_20260101_000000_1_Prog_devio.dblog"), 0);
    EXPECT_GE(findLine(lines, "Keeping 6 day old log file " + folder + "xlog_20260103_000000_2_Prog_devio.dblog"), 0);
    EXPECT_GE(findLine(lines, "-Untagged-"), 0);
}

// Helper run in a child process: traces and leaves through exit() while the
// writer thread runs; the exit hook must drain the queue.
TEST(LogExitHelper, TraceThenExit)
{
    if (!std::getenv("DEVIO_LOG_EXIT_HELPER"))
        GTEST_SKIP() << "run by LogExit.HookDrainsQueue";
    // A fresh process: the logger it started (static initialisers already
    // trace) is the one whose exit hook is under test.
    std::thread other([] {
        for (int i = 0; i < 2000; ++i)
            xTrace2a("Exit", 4, "void f()", "message %d", i);
    });
    other.join();
    std::exit(0);
}

TEST(LogExit, HookDrainsQueue)
{
    logtest::TempHome home;
    std::string self(4096, '\0');
    self.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", self.data(), self.size())));
    std::string filter = "--gtest_filter=LogExitHelper.TraceThenExit";
    char* argv[] = {self.data(), filter.data(), nullptr};
    ::setenv("DEVIO_LOG_EXIT_HELPER", "1", 1);
    ::setenv("DEVIO_XLOG_DIR", home.logFolder().c_str(), 1);
    pid_t child;
    const int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ);
    ::unsetenv("DEVIO_LOG_EXIT_HELPER");
    ::unsetenv("DEVIO_XLOG_DIR");
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto files = home.logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_" + std::to_string(child) + "_"), std::string::npos);
    std::ifstream in(files[0]);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(linesTagged(lines, "-Exit-").size(), 2000u);
    EXPECT_GE(findLine(lines, "log thread exiting"), 0);
    EXPECT_GE(findLine(lines, "logging is now direct to file"), 0);
}
