#pragma once
// The log buffer: a lock-free queue of log messages and the writer thread that
// writes them to the log file.
//
// Any thread inserts without taking a lock: one compare-and-swap on the packed
// write position reserves an entry and the bytes of its text together. One
// writer thread, started with the first message, writes the messages out in
// order. When a queue is a third full the writer replaces it by a larger one,
// up to kMaxEntries and kMaxTextBytes; when it is full the message is dropped,
// counted and reported later. The writer is woken in batches: when the pending
// messages pass a mark or on a short timer, never for each message. At
// process exit (an exit hook) the queues are drained and the logger writes
// directly from the tracing thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace devio {

class LogBuffer {
public:
    struct Entry {
        std::uint32_t skipped = 0;    // bytes left empty at the end of the text ring before this text
        std::int64_t steadyTime = 0;  // microseconds
        std::int64_t systemTime = 0;  // microseconds since 1970
        std::uint32_t threadId = 0;
        std::uint32_t level = 0;
        std::uint32_t textLength = 0;    // bytes the message takes in the text ring
        std::atomic<bool> isFree{true};  // false: filled and waiting to be written
    };

    // What one step of writing out did. Held: nothing, since an insert still
    // holds a replaced queue (it is about to fill an entry of it).
    enum class Step { Empty, Waited, Held, Wrote };

    struct Globals {
        std::atomic<std::uint32_t> pendingCount{0};
        std::thread* writerThread = nullptr;
        std::mutex writerMutex;  // held by the writer while it waits for messages
        std::condition_variable wakeUp;
        std::atomic<std::uint32_t> overrunCount{0};
        // The queue that inserts go to, null until the first insert. Owned by
        // currentOwner; a replaced queue moves to retiredBuffers and is freed
        // once it is empty and no insert that may have loaded it is running.
        std::atomic<LogBuffer*> currentBuffer{nullptr};
        std::vector<std::shared_ptr<LogBuffer>> retiredBuffers;  // guarded by drainMutex
        std::atomic<bool> shutdownFlag{false};

        std::shared_ptr<LogBuffer> currentOwner;  // guarded by ownerMutex
        std::mutex ownerMutex;
        std::atomic<std::uint32_t> activeInserters{0};
        std::atomic<std::uint32_t> writerStarts{0};

        std::mutex drainMutex;  // one thread at a time writes out
        std::mutex startMutex;  // starting the writer
        std::atomic<bool> writerSleeping{false};
        std::atomic<bool> writerIdle{false};  // asleep after a quiet period: any message wakes it
        bool wakeRequested = false;           // guarded by writerMutex
        std::atomic<bool> directMode{false};  // no writer: write from the tracing thread
        bool forkedChild = false;
        bool firstFlushDone = false;  // writer thread only
        std::atomic<long long> idleFlushMicros{10'000'000};
        unsigned long firstEntries = 30000;
        unsigned long firstBytes = 3000000;
        bool startWriter = true;
        // The caps of growth (kMaxEntries, kMaxTextBytes; tests make them smaller).
        std::atomic<std::uint32_t> maxEntries{kMaxEntries};
        std::atomic<std::uint32_t> maxBytes{kMaxTextBytes};
        // Tests: called by an insert between its loads of the two positions.
        std::atomic<void (*)()> betweenPositionLoads{nullptr};
    };

    // Growth stops at these sizes: a writer slower than the tracers then makes
    // the queue drop (and count) messages rather than take ever more memory.
    static constexpr std::uint32_t kMaxEntries = std::uint32_t{1} << 20;
    static constexpr std::uint32_t kMaxTextBytes = std::uint32_t{64} << 20;

    LogBuffer(unsigned long entries, unsigned long bytes);
    ~LogBuffer();
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;

    static bool logToBuffer(long long steadyTime, long long systemTime, unsigned threadId, unsigned level,
                            const char* tag, const char* function, const char* message, unsigned long length);
    static bool insert(long long steadyTime, long long systemTime, unsigned threadId, unsigned level, const char* tag,
                       const char* function, const char* message, std::uint32_t length);
    bool insert_nonstatic(long long steadyTime, long long systemTime, unsigned threadId, unsigned level,
                          const char* tag, const char* function, const char* message, std::uint32_t length);
    // Writes out the next messages of this queue, at most maxMessages, in
    // order up to the first one reserved but not yet filled; Waited when that
    // is the next one. Call with drainMutex held.
    Step output(std::uint32_t maxMessages = 1);
    // One step of the writer: grow when needed, then write out one message
    // from the oldest queue that has one (waiting for an entry being filled).
    static bool output_from_oldest_buffer();
    static void logthreadproc();
    static void report_overruns();
    static void output_to_file(long long steadyTime, long long systemTime, unsigned threadId, unsigned level,
                               char* text);
    static bool writeMessageLines(std::FILE* file, long long steadyTime, long long systemTime, unsigned threadId,
                                  unsigned level, char* text, int& savedErrno);
    static void shutdown();
    static void shutdown2();
    static bool shutting_down();
    static Globals& g();

    std::uint32_t entryCapacity() const { return entryCapacity_; }
    std::uint32_t textCapacity() const { return textCapacity_; }
    std::uint32_t usedEntries() const;
    std::uint32_t usedBytes() const;

    // Messages queued and not yet written.
    static std::uint32_t pending() { return g().pendingCount.load(); }
    // Waits until every queued message is written (tests, benchmarks); false on timeout.
    static bool waitUntilWritten(std::chrono::milliseconds timeout);
    // The writer flushes the file after this long without messages (default 10 s).
    static void setIdleFlushInterval(std::chrono::microseconds interval);

private:
    // A position packs two counts: entries (low 32 bits) and text bytes (high
    // 32 bits). Each counts on past the end of its ring, round a span that is
    // the largest whole number of rings up to 2^32, so that a position carries
    // its lap: the place in a ring is the count modulo the ring's capacity, and
    // what lies between two positions, counted round the span, tells when one
    // of them was loaded laps before the other: it then comes out at a ring's
    // capacity or more, which no real distance reaches (short of the entries
    // going round the whole span, some thousands of millions of messages,
    // while one insert is held up).
    static std::uint64_t pack(std::uint64_t index, std::uint64_t offset) { return offset << 32 | index; }
    static std::uint32_t indexOf(std::uint64_t position) { return static_cast<std::uint32_t>(position); }
    static std::uint32_t offsetOf(std::uint64_t position) { return static_cast<std::uint32_t>(position >> 32); }
    static std::uint64_t span(std::uint32_t capacity) { return (std::uint64_t{1} << 32) / capacity * capacity; }

    // The entry and the text offset in the rings of a position.
    std::uint32_t slotOf(std::uint64_t position) const { return indexOf(position) % entryCapacity_; }
    std::uint32_t textOffsetOf(std::uint64_t position) const { return offsetOf(position) % textCapacity_; }
    // Entries and text bytes from one position on to a later one.
    std::uint64_t entriesBetween(std::uint64_t from, std::uint64_t to) const
    {
        return indexOf(to) >= indexOf(from) ? indexOf(to) - indexOf(from) : indexOf(to) + entrySpan_ - indexOf(from);
    }
    std::uint64_t bytesBetween(std::uint64_t from, std::uint64_t to) const
    {
        return offsetOf(to) >= offsetOf(from) ? offsetOf(to) - offsetOf(from)
                                              : offsetOf(to) + textSpan_ - offsetOf(from);
    }
    // The position after a message that takes the given bytes (its text and
    // the tail it skipped).
    std::uint64_t advance(std::uint64_t position, std::uint32_t bytes) const
    {
        std::uint64_t index = std::uint64_t{indexOf(position)} + 1;
        if (index == entrySpan_)
            index = 0;
        std::uint64_t offset = std::uint64_t{offsetOf(position)} + bytes;
        if (offset >= textSpan_)
            offset -= textSpan_;
        return pack(index, offset);
    }

    bool hasMessage() const;
    // The entry to wait for when output() answered Waited.
    Entry& nextEntry() { return entryRing_[slotOf(readPosition_.load(std::memory_order_relaxed))]; }
    static Step writeOutStep(Entry** waitFor);
    static void drainAll();
    static void writeDirect(long long steadyTime, long long systemTime, unsigned threadId, unsigned level,
                            const char* tag, const char* function, const char* message, std::uint32_t length);
    static void startWriterThread();
    static void shutdownAs(const char* function);

    std::unique_ptr<Entry[]> entryRing_;
    std::uint32_t entryCapacity_;
    std::uint32_t entryGrowMark_;
    std::unique_ptr<char[]> textRing_;
    std::uint32_t textCapacity_;
    std::uint32_t textGrowMark_;
    std::uint64_t entrySpan_;  // the counts of the positions run round these
    std::uint64_t textSpan_;
    std::atomic<std::uint64_t> readPosition_{0};
    std::atomic<std::uint64_t> writePosition_{0};
    // Inserts that have taken this queue and not yet filled their entry. Once
    // the queue is replaced and none holds it, nothing more comes into it:
    // only then are the messages of the queue that replaced it written, so
    // that a thread's messages keep their order across the two.
    std::atomic<std::uint32_t> holders_{0};

    friend struct LogBufferTesting;
};

// Time fields of a file line.
void seconds_since_start(long long microseconds, char* buffer, std::size_t size);
void time_string(long long microseconds, char* buffer, std::size_t size);

namespace xlog_testing {
struct Options {
    unsigned long firstEntries = 30000;
    unsigned long firstBytes = 3000000;
    bool startWriter = true;  // false: tests write out with LogBuffer::output_from_oldest_buffer()
    // The caps of growth: a queue at the real ones takes long to make under the sanitizers.
    std::uint32_t maxEntries = LogBuffer::kMaxEntries;
    std::uint32_t maxBytes = LogBuffer::kMaxTextBytes;
    std::chrono::microseconds idleFlush{10'000'000};
};
// Stops the writer, drops the queues, clears the shutdown state and puts the
// settings back to their start values, so that the next trace initialises the
// logger afresh. Only while no other thread traces.
void reset(const Options& options = {});
// Writes out what is queued, then makes a fresh queue of the given size the
// current one (no writer thread running).
void replaceQueue(unsigned long entries, unsigned long bytes);
// The queue that inserts go to (null before the first insert).
std::shared_ptr<LogBuffer> currentBuffer();
std::size_t retiredCount();
// How many writer threads were started since the last reset.
unsigned writerStarts();
// Calls hook (null: none) in every insert between its loads of the queue's
// read and write positions, where a thread can be held up for any time.
void setBetweenPositionLoads(void (*hook)());
}  // namespace xlog_testing

}  // namespace devio
