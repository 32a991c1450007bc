#include "LogBuffer.h"

#include <pthread.h>
#include <stdio_ext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "XLogPlatformSpecific.h"
#include "XLogSettings.h"
#include "xlog.h"

namespace devio {

namespace {

constexpr std::uint32_t kKeptFree = 100;  // text bytes never filled
constexpr std::uint32_t kRunLength = 32;  // messages written per hold of the log file's lock
constexpr int kStepsPerLock = 8;          // runs written per hold of the drain lock
// The writer is woken in batches, never per message: by an insert that finds
// this many messages pending (or an eighth of the queue, when smaller), else by
// its own short timer. Only the first message after a quiet timer period wakes it
// at once.
constexpr std::uint32_t kWakeMark = 256;
constexpr auto kBatchPeriod = std::chrono::milliseconds(2);
std::uint32_t wakeMark(std::uint32_t entryCapacity)
{
    return std::max<std::uint32_t>(1, std::min(kWakeMark, entryCapacity / 8));
}
constexpr char kShutdownFunction[] = "static void devio::LogBuffer::shutdown()";
constexpr char kWriterFunction[] = "static void devio::LogBuffer::logthreadproc()";
constexpr char kStepFunction[] = "static bool devio::LogBuffer::output_from_oldest_buffer()";

// Set while this thread writes out queues (it holds the drain lock).
thread_local bool tDraining = false;
// Inserts of this thread under way (a full queue's report is traced from
// within one): while one holds a queue, this thread must not wait for the
// queues to be written out.
thread_local int tInserting = 0;

std::uint32_t capacity32(unsigned long value, std::uint64_t max)
{
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 1, max));
}

// Runs at process exit: drain the queues and go on writing directly.
void exitHook()
{
    xTrace2a("xlog", 2, "devio::LogBuffer::Globals::~Globals()", "%s", "");
    LogBuffer::shutdown();
}

// The child of a fork has no writer thread and may have inherited locks held
// by threads that do not exist in it: it writes directly, with fresh locks.
void afterForkInChild()
{
    LogBuffer::Globals& g = LogBuffer::g();
    new (&g.writerMutex) std::mutex;
    new (&g.drainMutex) std::mutex;
    new (&g.startMutex) std::mutex;
    new (&g.ownerMutex) std::mutex;
    new (&logFileMutex()) std::mutex;
    new (pgTagsMutex) std::mutex;
    g.writerThread = nullptr;  // the parent's thread: not ours to join
    g.forkedChild = true;
    g.directMode = true;
    // Lines the parent has not flushed yet are the parent's to write.
    if (fpLog)
        __fpurge(fpLog);
}

// A field of a file line that changes only with the whole second, formatted
// once per second: format(microseconds, buffer, size) writes it and returns
// its length. Use with logFileMutex() held.
class PerSecondField {
public:
    template <typename Format>
    std::string_view get(long long microseconds, Format format)
    {
        const long long second = microseconds / 1000000;
        if (second != second_) {
            length_ = std::min(format(microseconds, text_, sizeof text_), sizeof text_);
            second_ = second;
        }
        return {text_, length_};
    }

private:
    long long second_ = -1;
    char text_[32] = {};
    std::size_t length_ = 0;
};

// The local time of a file line to the second ("%.19s" of time_string).
std::string_view cachedSecondString(long long microseconds)
{
    static PerSecondField field;
    return field.get(microseconds, [](long long us, char* out, std::size_t size) {
        time_string(us, out, size);
        return std::min<std::size_t>(std::strlen(out), 19);
    });
}

// Where the name sits in a function text (xlog_extract_class_func), looked up
// once per text: a line's function is nearly always one seen before. Call
// with logFileMutex() held.
void cachedClassFunc(const char* function, std::size_t& nameOffset, std::size_t& classLength, std::size_t& nameLength)
{
    struct Slot {
        std::string text;
        std::size_t nameOffset = 0, classLength = 0, nameLength = 0;
        bool used = false;
    };
    constexpr std::size_t kSlots = 64;
    // Never destroyed: lines are written during and after static destruction.
    static Slot* const slots = new Slot[kSlots];
    const std::size_t length = std::strlen(function);
    // The length and a few bytes near the end and the middle pick the slot;
    // the whole text is compared.
    std::size_t hash = length;
    for (const std::size_t at : {length / 2, length * 3 / 4, length > 2 ? length - 2 : 0})
        hash = hash * 131 + static_cast<unsigned char>(length ? function[at] : 0);
    Slot& slot = slots[hash % kSlots];
    if (!slot.used || slot.text.size() != length || std::memcmp(slot.text.data(), function, length) != 0) {
        xlog_extract_class_func(function, slot.nameOffset, slot.classLength, slot.nameLength);
        try {
            slot.text.assign(function, length);
            slot.used = true;
        } catch (const std::bad_alloc&) {
            slot.used = false;
        }
    }
    nameOffset = slot.nameOffset;
    classLength = slot.classLength;
    nameLength = slot.nameLength;
}

// Writes the text form of a message: '-', tag, '-', NUL, function, NUL,
// message, NUL (tagLength + functionLength + messageLength + 5 bytes).
void packText(char* out, const char* tag, std::size_t tagLength, const char* function, std::size_t functionLength,
              const char* message, std::size_t messageLength)
{
    *out++ = '-';
    std::memcpy(out, tag ? tag : "", tagLength);
    out += tagLength;
    *out++ = '-';
    *out++ = '\0';
    std::memcpy(out, function ? function : "", functionLength);
    out += functionLength;
    *out++ = '\0';
    std::memcpy(out, message, messageLength);
    out[messageLength] = '\0';
}

// Flushes the log file; a failure closes it.
void flushLogFile(const char* where)
{
    bool failed = false;
    int savedErrno = 0;
    {
        std::lock_guard<std::mutex> lock(logFileMutex());
        if (fpLog && std::fflush(fpLog) != 0) {
            failed = true;
            savedErrno = errno;
        }
    }
    if (failed)
        LogFpErrorAndClose("fflush", where, savedErrno);
}

// Builds one file line, "%s\t%s\t%d\t<%05d>.%s.%s\t%d\t%-20s\t%.*s %s\n", without
// printf, cut the way snprintf_logerr cuts it in 1024 characters.
class LineBuilder {
public:
    void put(char c)
    {
        if (length_ < kMax)
            text_[length_++] = c;
        else
            over_ = true;
    }
    void put(const char* s, std::size_t n)
    {
        if (n > kMax - length_) {
            over_ = true;
            n = kMax - length_;
        }
        std::memcpy(text_ + length_, s, n);
        length_ += n;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void putPadded(std::string_view s, std::size_t width)
    {
        put(s);
        if (s.size() < width) {
            static constexpr char kSpaces[] = "                                ";
            for (std::size_t left = width - s.size(); left > 0;) {
                const std::size_t n = std::min(left, sizeof kSpaces - 1);
                put(kSpaces, n);
                left -= n;
            }
        }
    }
    // Two digits at a time: the time fields of every line take many.
    void putUnsigned(unsigned long long value, int minDigits = 1)
    {
        static constexpr auto kPairs = [] {
            std::array<char, 200> pairs{};
            for (int i = 0; i < 100; ++i) {
                pairs[2 * i] = static_cast<char>('0' + i / 10);
                pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
            }
            return pairs;
        }();
        char digits[24];
        char* const end = digits + sizeof digits;
        char* first = end;
        while (value >= 100) {
            first -= 2;
            std::memcpy(first, &kPairs[value % 100 * 2], 2);
            value /= 100;
        }
        if (value >= 10) {
            first -= 2;
            std::memcpy(first, &kPairs[value * 2], 2);
        } else {
            *--first = static_cast<char>('0' + value);
        }
        while (end - first < minDigits && first > digits)
            *--first = '0';
        put(first, static_cast<std::size_t>(end - first));
    }
    // "%0<width>d": the sign counts in the width.
    void putSigned(int value, int width)
    {
        if (value < 0) {
            put('-');
            putUnsigned(0ULL - static_cast<unsigned long long>(static_cast<long long>(value)), width - 1);
        } else {
            putUnsigned(static_cast<unsigned long long>(value), width);
        }
    }
    // The line with its newline; an over-long one keeps its first 1010
    // characters and ends with " (truncated)" and the newline.
    std::string_view finish()
    {
        static constexpr char kMark[] = " (truncated)\n";
        if (over_ || length_ + 1 > kMax) {
            length_ = kMax - (sizeof kMark - 1);
            std::memcpy(text_ + length_, kMark, sizeof kMark - 1);
            length_ += sizeof kMark - 1;
        } else {
            text_[length_++] = '\n';
        }
        return {text_, length_};
    }

    // A point to come back to: the next line of a message starts again after
    // the fields of the first.
    struct Mark {
        std::size_t length;
        bool over;
    };
    Mark mark() const { return {length_, over_}; }
    // What was put so far (no newline).
    std::string_view text() const { return {text_, length_}; }
    void rewind(Mark m)
    {
        length_ = m.length;
        over_ = m.over;
    }

private:
    static constexpr std::size_t kMax = 1023;
    char text_[kMax + 1];
    std::size_t length_ = 0;
    bool over_ = false;
};

}  // namespace

void seconds_since_start(long long microseconds, char* buffer, std::size_t size)
{
    std::snprintf(buffer, size, "%llu.%06u", static_cast<unsigned long long>(microseconds / 1000000),
                  static_cast<unsigned>(microseconds % 1000000));
}

void time_string(long long microseconds, char* buffer, std::size_t size)
{
    if (size < 24) {
        if (size)
            buffer[0] = '\0';
        return;
    }
    const std::time_t seconds = static_cast<std::time_t>(microseconds / 1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    if (std::strftime(buffer, size, "%Y/%m/%d %H:%M:%S", &local) != 19) {
        buffer[0] = '\0';
        return;
    }
    std::snprintf(buffer + 19, size - 19, ".%03u", static_cast<unsigned>(microseconds / 1000 % 1000));
}

LogBuffer::Globals& LogBuffer::g()
{
    // Never destroyed: tracing threads may outlive every other static. The
    // exit hook shuts the writer down instead.
    static Globals* const globals = [] {
        auto* made = new Globals;
        std::atexit(exitHook);
        pthread_atfork(nullptr, nullptr, afterForkInChild);
        return made;
    }();
    return *globals;
}

LogBuffer::LogBuffer(unsigned long entries, unsigned long bytes)
    : entryRing_(new Entry[capacity32(entries, g().maxEntries.load())]),
      entryCapacity_(capacity32(entries, g().maxEntries.load())),
      entryGrowMark_(entryCapacity_ / 3 * 2),
      textRing_(new char[capacity32(bytes, g().maxBytes.load())]),
      textCapacity_(capacity32(bytes, g().maxBytes.load())),
      textGrowMark_(textCapacity_ / 3 * 2),
      entrySpan_(span(entryCapacity_)),
      textSpan_(span(textCapacity_))
{}

LogBuffer::~LogBuffer() = default;

std::uint32_t LogBuffer::usedEntries() const
{
    const std::uint64_t r = readPosition_.load(std::memory_order_acquire);
    const std::uint64_t w = writePosition_.load(std::memory_order_acquire);
    return static_cast<std::uint32_t>(entriesBetween(r, w));
}

std::uint32_t LogBuffer::usedBytes() const
{
    const std::uint64_t r = readPosition_.load(std::memory_order_acquire);
    const std::uint64_t w = writePosition_.load(std::memory_order_acquire);
    return static_cast<std::uint32_t>(bytesBetween(r, w));
}

bool LogBuffer::hasMessage() const
{
    return indexOf(readPosition_.load(std::memory_order_acquire)) !=
           indexOf(writePosition_.load(std::memory_order_acquire));
}

bool LogBuffer::logToBuffer(long long steadyTime, long long systemTime, unsigned threadId, unsigned level,
                            const char* tag, const char* function, const char* message, unsigned long length)
{
    return insert(steadyTime, systemTime, threadId, level, tag, function, message,
                  static_cast<std::uint32_t>(std::min<unsigned long>(length, UINT32_MAX)));
}

bool LogBuffer::shutting_down() { return g().shutdownFlag.load(std::memory_order_acquire); }

void LogBuffer::startWriterThread()
{
    Globals& G = g();
    if (!G.startWriter)
        return;
    std::lock_guard<std::mutex> lock(G.startMutex);
    if (G.writerThread || G.shutdownFlag.load())
        return;
    try {
        G.writerThread = new std::thread(logthreadproc);
        G.writerStarts.fetch_add(1);
    } catch (const std::system_error&) {
        G.directMode = true;  // no writer: every trace writes the file itself
    }
}

bool LogBuffer::insert(long long steadyTime, long long systemTime, unsigned threadId, unsigned level, const char* tag,
                       const char* function, const char* message, std::uint32_t length)
{
    Globals& G = g();
    if (G.shutdownFlag.load(std::memory_order_acquire) || G.directMode.load(std::memory_order_acquire)) {
        writeDirect(steadyTime, systemTime, threadId, level, tag, function, message, length);
        return true;
    }
    // Counted before the queue is loaded: the writer frees a replaced queue
    // only after it has seen no insert running.
    G.activeInserters.fetch_add(1, std::memory_order_seq_cst);
    LogBuffer* queue = G.currentBuffer.load(std::memory_order_seq_cst);
    if (!queue) {
        auto fresh = std::make_unique<LogBuffer>(G.firstEntries, G.firstBytes);
        if (G.currentBuffer.compare_exchange_strong(queue, fresh.get(), std::memory_order_seq_cst)) {
            queue = fresh.get();
            {
                std::lock_guard<std::mutex> lock(G.ownerMutex);
                G.currentOwner = std::move(fresh);
            }
            startWriterThread();
        }
    }
    // Hold the queue, then make sure it is still the current one: the writer,
    // having replaced it, sees either the hold or, here, its replacement.
    for (;;) {
        queue->holders_.fetch_add(1, std::memory_order_seq_cst);
        LogBuffer* const now = G.currentBuffer.load(std::memory_order_seq_cst);
        if (now == queue)
            break;
        queue->holders_.fetch_sub(1, std::memory_order_seq_cst);
        queue = now;
    }
    ++tInserting;
    const bool queued =
        queue->insert_nonstatic(steadyTime, systemTime, threadId, level, tag, function, message, length);
    --tInserting;
    queue->holders_.fetch_sub(1, std::memory_order_release);
    G.activeInserters.fetch_sub(1, std::memory_order_release);
    // Shut down meanwhile: the writer may be gone, so write out what is left.
    if (queued && (G.shutdownFlag.load() || G.directMode.load()) && !G.forkedChild && !tDraining)
        drainAll();
    return queued;
}

bool LogBuffer::insert_nonstatic(long long steadyTime, long long systemTime, unsigned threadId, unsigned level,
                                 const char* tag, const char* function, const char* message, std::uint32_t length)
{
    Globals& G = g();
    const std::size_t tagLength = tag ? std::strlen(tag) : 0;
    const std::size_t functionLength = function ? std::strlen(function) : 0;
    const std::uint64_t need64 = std::uint64_t{tagLength} + functionLength + length + 5;
    if (need64 >= textCapacity_) {
        G.overrunCount.fetch_add(1);
        return false;
    }
    const auto need = static_cast<std::uint32_t>(need64);

    std::uint64_t position;
    std::uint32_t entry, offset, skipped;
    for (;;) {
        // The read position first: it only moves on, so what lies between it
        // and the write position loaded after it is never less than what is
        // in use. Loaded the other way round, the writer may have written out
        // past a stale write position.
        const std::uint64_t read = readPosition_.load(std::memory_order_acquire);
        if (auto* const hook = G.betweenPositionLoads.load(std::memory_order_relaxed))
            hook();
        position = writePosition_.load(std::memory_order_acquire);
        const std::uint64_t usedEntries = entriesBetween(read, position);
        const std::uint64_t usedBytes = bytesBetween(read, position);
        // More than a queue holds: the read position was loaded a lap or more
        // before the write position. Load both again.
        if (usedEntries >= entryCapacity_ || usedBytes >= textCapacity_)
            continue;
        entry = slotOf(position);
        offset = textOffsetOf(position);
        const std::uint32_t tail = textCapacity_ - offset;
        skipped = need <= tail ? 0 : tail;
        // Sums rather than differences: no underflow for long texts or tiny queues.
        if (usedBytes + need + kKeptFree + skipped >= textCapacity_ || usedEntries + 2 >= entryCapacity_) {
            // Full when the writer has not moved on since the read position
            // was loaded; else what was in use has been written out meanwhile.
            if (readPosition_.load(std::memory_order_acquire) != read)
                continue;
            G.overrunCount.fetch_add(1);
            return false;
        }
        report_overruns();
        if (writePosition_.compare_exchange_weak(position, advance(position, need + skipped), std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
            break;
    }

    Entry& slot = entryRing_[entry];
    slot.skipped = skipped;
    slot.steadyTime = steadyTime;
    slot.systemTime = systemTime;
    slot.threadId = threadId;
    slot.level = level;
    slot.textLength = need;
    packText(textRing_.get() + (skipped ? 0 : offset), tag, tagLength, function, functionLength, message, length);

    // Counted before it is published, so that the writer never sees a filled
    // entry that is not yet counted.
    const std::uint32_t pending = G.pendingCount.fetch_add(1, std::memory_order_seq_cst) + 1;
    slot.isFree.store(false, std::memory_order_release);
    slot.isFree.notify_all();
    if (G.writerSleeping.load(std::memory_order_seq_cst) &&
        (G.writerIdle.load(std::memory_order_seq_cst) || pending >= wakeMark(entryCapacity_))) {
        {
            std::lock_guard<std::mutex> lock(G.writerMutex);
            G.wakeRequested = true;
        }
        G.wakeUp.notify_one();
    }
    return true;
}

LogBuffer::Step LogBuffer::output(std::uint32_t maxMessages)
{
    std::uint64_t read = readPosition_.load(std::memory_order_relaxed);
    std::uint64_t write = writePosition_.load(std::memory_order_acquire);
    if (indexOf(read) == indexOf(write))
        return Step::Empty;
    if (entryRing_[slotOf(read)].isFree.load(std::memory_order_acquire))
        return Step::Waited;  // reserved, not yet filled
    // The filled messages from here on, written under one hold of the log
    // file's lock and the stream's; the queue's positions and the pending
    // count move once for all of them.
    std::uint32_t wrote = 0;
    bool written = true;
    int savedErrno = 0;
    {
        std::lock_guard<std::mutex> lock(logFileMutex());
        std::FILE* const file = fpLog;
        if (file)
            flockfile(file);
        while (wrote < maxMessages && written) {
            if (indexOf(read) == indexOf(write)) {
                write = writePosition_.load(std::memory_order_acquire);
                if (indexOf(read) == indexOf(write))
                    break;
            }
            Entry& slot = entryRing_[slotOf(read)];
            if (slot.isFree.load(std::memory_order_acquire))
                break;
            char* text = textRing_.get() + (slot.skipped ? 0 : textOffsetOf(read));
            if (file)
                written = writeMessageLines(file, slot.steadyTime, slot.systemTime, slot.threadId, slot.level, text,
                                            savedErrno);
            read = advance(read, slot.skipped + slot.textLength);
            slot.isFree.store(true, std::memory_order_relaxed);
            ++wrote;
        }
        if (file)
            funlockfile(file);
    }
    g().pendingCount.fetch_sub(wrote, std::memory_order_seq_cst);
    readPosition_.store(read, std::memory_order_release);
    if (!written)
        LogFpErrorAndClose("fputs", "output_to_file", savedErrno);
    return Step::Wrote;
}

LogBuffer::Step LogBuffer::writeOutStep(Entry** waitFor)
{
    Globals& G = g();
    LogBuffer* current = G.currentBuffer.load(std::memory_order_acquire);
    if (current) {
        const std::uint32_t usedEntries = current->usedEntries(), usedBytes = current->usedBytes();
        const bool entriesReached = usedEntries >= current->entryCapacity_ - current->entryGrowMark_;
        const bool bytesReached = usedBytes >= current->textCapacity_ - current->textGrowMark_;
        const std::uint64_t entries = std::min<std::uint64_t>(
            std::uint64_t{current->entryCapacity_} * (entriesReached ? 3 : 2), G.maxEntries.load());
        const std::uint64_t bytes =
            std::min<std::uint64_t>(std::uint64_t{current->textCapacity_} * (bytesReached ? 3 : 2), G.maxBytes.load());
        if ((entriesReached || bytesReached) && (entries > current->entryCapacity_ || bytes > current->textCapacity_)) {
            report_overruns();
            std::shared_ptr<LogBuffer> bigger;
            try {
                bigger = std::make_shared<LogBuffer>(entries, bytes);
            } catch (const std::bad_alloc&) {}
            std::lock_guard<std::mutex> lock(G.ownerMutex);
            // The first queue's maker may not have taken ownership yet: grow next time.
            if (bigger && G.currentOwner.get() == current) {
                LogBuffer* expected = current;
                if (G.currentBuffer.compare_exchange_strong(expected, bigger.get(), std::memory_order_seq_cst)) {
                    G.retiredBuffers.push_back(std::move(G.currentOwner));
                    G.currentOwner = bigger;
                    xTrace2a("xlog", 2, kStepFunction,
                             "xLog enlarged buffer from %u/%u to %u/%u, currently using %u/%u", current->entryCapacity_,
                             current->textCapacity_, bigger->entryCapacity_, bigger->textCapacity_, usedEntries,
                             usedBytes);
                } else {
                    xTrace2a("xlog", 0, kStepFunction, "xLog logbuffer update failed");
                }
                current = G.currentBuffer.load(std::memory_order_acquire);
            }
        }
    }

    for (;;) {
        // Retired queues first, oldest first. One is dropped once it is empty
        // and no inserter can still reach it; the newest retired one is kept.
        auto& retired = G.retiredBuffers;
        bool held = false;
        for (std::size_t i = 0; i < retired.size();) {
            LogBuffer& queue = *retired[i];
            // Read before its messages: an insert that let go has filled its entry.
            held = held || queue.holders_.load(std::memory_order_seq_cst) != 0;
            const Step step = queue.output(kRunLength);
            if (step == Step::Wrote)
                return step;
            if (step == Step::Waited) {
                *waitFor = &queue.nextEntry();
                return step;
            }
            // No insert running now means none still holds a replaced queue.
            if (retired.size() >= 2 && G.activeInserters.load(std::memory_order_seq_cst) == 0 && !queue.hasMessage()) {
                xTrace2a("xlog", 2, kStepFunction, "xLog deleting old log buffer containing %u/%u", queue.usedEntries(),
                         queue.usedBytes());
                retired.erase(retired.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (!current || !current->hasMessage())
            return held ? Step::Held : Step::Empty;
        // A thread's message in the current queue may follow one of its own
        // that is being (or has just been) put into a retired queue: that one
        // goes first.
        if (held)
            return Step::Held;
        if (std::any_of(retired.begin(), retired.end(), [](const auto& q) { return q->hasMessage(); }))
            continue;
        const Step step = current->output(kRunLength);
        if (step == Step::Waited)
            *waitFor = &current->nextEntry();
        return step;
    }
}

bool LogBuffer::output_from_oldest_buffer()
{
    Globals& G = g();
    std::lock_guard<std::mutex> lock(G.drainMutex);
    XLogInitNoWait noWait;  // traces made while holding the drain lock
    const bool wasDraining = tDraining;
    tDraining = true;
    Entry* waitFor = nullptr;
    const Step step = writeOutStep(&waitFor);
    if (step == Step::Waited)
        waitFor->isFree.wait(true, std::memory_order_acquire);
    else if (step == Step::Held)
        std::this_thread::yield();
    tDraining = wasDraining;
    return step != Step::Empty;
}

void LogBuffer::drainAll()
{
    // Within an insert (tracing a report) the outer insert may hold a queue:
    // it writes out what is left once it has let go.
    if (tInserting != 0)
        return;
    while (output_from_oldest_buffer()) {}
}

void LogBuffer::logthreadproc()
{
    XLogPlatformSpecific::nice();
    // The writer's own traces must not wait for an initialisation that may be
    // waiting for the writer.
    xLogInitNeverWaitOnThisThread();
    Globals& G = g();
    for (;;) {
        if (G.shutdownFlag.load() && G.pendingCount.load() == 0) {
            xTrace2a("xlog", 2, kWriterFunction, "log thread exiting");
            return;
        }
        Step step = Step::Empty;
        {
            std::lock_guard<std::mutex> drain(G.drainMutex);
            tDraining = true;
            for (int i = 0; i < kStepsPerLock; ++i) {
                Entry* waitFor = nullptr;
                step = writeOutStep(&waitFor);
                if (step == Step::Waited)
                    waitFor->isFree.wait(true, std::memory_order_acquire);
                if (step == Step::Empty || step == Step::Held)
                    break;
            }
            tDraining = false;
        }
        if (step == Step::Held)
            std::this_thread::yield();  // the holder is about to fill its entry
        if (step != Step::Empty)
            continue;
        // All written: the file gets the batch before the writer sleeps, so a
        // line reaches it within a batch period, not only when the stream's
        // buffer fills or at the idle flush.
        flushLogFile("logthreadproc");

        // The mutex is held only around the waits: an inserter that sees the
        // writer asleep takes it before signalling, so no signal is lost.
        const auto now = std::chrono::steady_clock::now();
        const auto idleDeadline = now + std::chrono::microseconds(G.idleFlushMicros.load());
        bool idleTimeout = false;
        {
            std::unique_lock<std::mutex> lock(G.writerMutex);
            G.writerSleeping.store(true, std::memory_order_seq_cst);
            // A batch: messages that come now wait for the timer, unless they pass the mark.
            const bool woken = G.wakeUp.wait_until(lock, std::min(now + kBatchPeriod, idleDeadline),
                                                   [&] { return G.shutdownFlag.load() || G.wakeRequested; });
            if (!woken && G.pendingCount.load(std::memory_order_seq_cst) == 0) {
                // Quiet for a whole period: the next message wakes the writer.
                G.writerIdle.store(true, std::memory_order_seq_cst);
                idleTimeout = !G.wakeUp.wait_until(lock, idleDeadline, [&] {
                    return G.shutdownFlag.load() || G.pendingCount.load(std::memory_order_seq_cst) != 0;
                });
                G.writerIdle.store(false, std::memory_order_seq_cst);
            }
            G.writerSleeping.store(false, std::memory_order_seq_cst);
            G.wakeRequested = false;
        }
        if (!idleTimeout)
            continue;
        flushLogFile("logthreadproc");
        if (!G.firstFlushDone) {
            G.firstFlushDone = true;
            xTrace2a("xlog", 2, kWriterFunction, "First flush");
        }
    }
}

void LogBuffer::report_overruns()
{
    Globals& G = g();
    if (G.overrunCount.load(std::memory_order_relaxed) == 0)
        return;
    const std::uint32_t lost = G.overrunCount.exchange(0);
    if (lost == 0)
        return;
    if (!xTrace2a("xlog", 0, "static void devio::LogBuffer::report_overruns()",
                  "xLog overrun detected by reader, lost %d messages around this time", static_cast<int>(lost)))
        G.overrunCount.fetch_add(lost - 1);  // the refused report counted itself already
}

namespace {

// Fields 3 and 4 of a file line: "pid\t<tid>.devio.procname\t".
void putThreadFields(LineBuilder& line, unsigned threadId)
{
    line.putSigned(static_cast<int>(g_pid), 1);
    line.put("\t<");
    line.putSigned(static_cast<int>(threadId), 5);
    line.put(">.devio.");
    line.put(g_procname, ::strnlen(g_procname, sizeof g_procname));
    line.put('\t');
}

// The fields of a file line that change only with the writing thread
// ("pid\t<tid>.devio.procname\t"), kept for the last few threads. Call with
// logFileMutex() held.
std::string_view cachedThreadFields(unsigned threadId)
{
    struct Slot {
        unsigned threadId = 0;
        std::uint32_t pid = 0;
        char procname[sizeof g_procname] = {};
        char text[64] = {};
        std::size_t length = 0;  // 0: not filled
    };
    static Slot slots[4];
    static unsigned next = 0;
    for (const Slot& slot : slots)
        if (slot.length != 0 && slot.threadId == threadId && slot.pid == g_pid &&
            std::memcmp(slot.procname, g_procname, sizeof g_procname) == 0)
            return {slot.text, slot.length};
    LineBuilder line;
    putThreadFields(line, threadId);
    const std::string_view text = line.text();
    Slot& slot = slots[next++ % std::size(slots)];
    slot.threadId = threadId;
    slot.pid = g_pid;
    std::memcpy(slot.procname, g_procname, sizeof g_procname);
    slot.length = std::min(text.size(), sizeof slot.text);
    std::memcpy(slot.text, text.data(), slot.length);
    return {slot.text, slot.length};
}

// The whole seconds of a line's steady time.
std::string_view cachedSteadySeconds(long long microseconds)
{
    static PerSecondField field;
    return field.get(microseconds, [](long long us, char* out, std::size_t size) {
        LineBuilder line;
        line.putUnsigned(static_cast<unsigned long long>(us / 1000000));
        const std::string_view text = line.text();
        const std::size_t length = std::min(text.size(), size);
        std::memcpy(out, text.data(), length);
        return length;
    });
}

}  // namespace

// Writes the lines of one message (its text as packText made it) to the
// open log file. Call with logFileMutex() held and the stream locked
// (flockfile); false, with the errno, when a write failed.
bool LogBuffer::writeMessageLines(std::FILE* file, long long steadyTime, long long systemTime, unsigned threadId,
                                  unsigned level, char* text, int& savedErrno)
{
    {
        const char* framedTag = text;
        char* function = text + std::strlen(text) + 1;
        char* message = function + std::strlen(function) + 1;

        // The tag column: "-tag-" embedded at the message's start, else the
        // framed tag, each cut to 127 characters and padded to 20.
        char tagColumn[128];
        std::size_t tagColumnLength = 0;
        const auto putTag = [&](std::string_view part) {
            const std::size_t n = std::min(part.size(), sizeof tagColumn - 1 - tagColumnLength);
            std::memcpy(tagColumn + tagColumnLength, part.data(), n);
            tagColumnLength += n;
        };
        const char* afterTag = nullptr;
        if (const std::string_view embedded = xlog_embedded_tag(message, &afterTag); !embedded.empty()) {
            putTag("-");
            putTag(embedded);
            putTag("-");
            message += afterTag - message;
        } else {
            putTag(framedTag);
        }
        std::size_t nameOffset, classLength, nameLength;
        // A forked child may have been made while the writer was filling the
        // cache: it looks the name up afresh.
        if (g().forkedChild)
            xlog_extract_class_func(function, nameOffset, classLength, nameLength);
        else
            cachedClassFunc(function, nameOffset, classLength, nameLength);
        message += xlog_skip_function_name(message, function, nameOffset, classLength, nameLength) - message;

        // Fields 1 to 6 are the same on every line of the message.
        LineBuilder line;
        const bool forked = g().forkedChild;  // the caches may be half filled
        if (forked)
            line.putUnsigned(static_cast<unsigned long long>(steadyTime / 1000000));
        else
            line.put(cachedSteadySeconds(steadyTime));
        line.put('.');
        line.putUnsigned(static_cast<unsigned long long>(steadyTime % 1000000), 6);
        line.put('\t');
        line.put(cachedSecondString(systemTime));
        line.put('.');
        line.putUnsigned(static_cast<unsigned>(systemTime / 1000 % 1000), 3);
        line.put('\t');
        if (forked)
            putThreadFields(line, threadId);
        else
            line.put(cachedThreadFields(threadId));
        line.putSigned(static_cast<int>(level), 1);
        line.put('\t');
        line.putPadded({tagColumn, tagColumnLength}, 20);
        line.put('\t');
        const LineBuilder::Mark prefix = line.mark();

        char* cursor = message;
        bool first = true;
        do {
            char* newline = std::strchr(cursor, '\n');
            const std::size_t length = newline ? static_cast<std::size_t>(newline - cursor) : std::strlen(cursor);
            line.rewind(prefix);
            if (first)
                line.put(function + nameOffset, nameLength);
            else
                line.put('>');
            line.put(' ');
            line.put(cursor, length);
            const std::string_view done = line.finish();
            // The caller holds the stream's lock (fflush(NULL) elsewhere may flush it).
            if (fwrite_unlocked(done.data(), 1, done.size(), file) != done.size()) {
                savedErrno = errno;
                return false;
            }
            first = false;
            if (!newline)
                break;
            cursor = newline + 1;
        } while (*cursor != '\0');
    }
    return true;
}

void LogBuffer::output_to_file(long long steadyTime, long long systemTime, unsigned threadId, unsigned level,
                               char* text)
{
    bool written = true;
    int savedErrno = 0;
    {
        std::lock_guard<std::mutex> lock(logFileMutex());
        if (!fpLog)
            return;
        flockfile(fpLog);
        written = writeMessageLines(fpLog, steadyTime, systemTime, threadId, level, text, savedErrno);
        funlockfile(fpLog);
    }
    if (!written)
        LogFpErrorAndClose("fputs", "output_to_file", savedErrno);
}

void LogBuffer::writeDirect(long long steadyTime, long long systemTime, unsigned threadId, unsigned level,
                            const char* tag, const char* function, const char* message, std::uint32_t length)
{
    Globals& G = g();
    // Earlier messages of this thread may still be queued: they go first.
    if (!G.forkedChild && !tDraining)
        drainAll();
    // "-tag-", NUL, function, NUL, message, NUL, each part cut to fit.
    char buffer[1024];
    const std::size_t tagLength = std::min<std::size_t>(tag ? std::strlen(tag) : 0, 100);
    const std::size_t functionLength = std::min<std::size_t>(function ? std::strlen(function) : 0, 400);
    const std::size_t messageLength = std::min<std::size_t>(length, sizeof buffer - 5 - tagLength - functionLength);
    packText(buffer, tag, tagLength, function, functionLength, message, messageLength);
    output_to_file(steadyTime, systemTime, threadId, level, buffer);
    flushLogFile("insert");
}

void LogBuffer::shutdown() { shutdownAs(kShutdownFunction); }

void LogBuffer::shutdown2() { shutdownAs("static void devio::LogBuffer::shutdown2()"); }

void LogBuffer::shutdownAs(const char* function)
{
    Globals& G = g();
    if (G.shutdownFlag.exchange(true)) {
        xTrace2a("xlog", 2, function, "already shut down");
        return;
    }
    xTrace2a("xlog", 2, function, "_shutdown set to true");
    {
        std::lock_guard<std::mutex> lock(G.writerMutex);
    }
    xTrace2a("xlog", 2, function, "notifying logging thread of shutdown");
    G.wakeUp.notify_all();
    std::thread* writer;
    {
        std::lock_guard<std::mutex> lock(G.startMutex);
        writer = G.writerThread;
        G.writerThread = nullptr;
    }
    if (writer) {
        xTrace2a("xlog", 2, function, "joining log thread");
        if (writer->get_id() != std::this_thread::get_id()) {
            writer->join();
            delete writer;
        } else {
            writer->detach();  // shut down from a trace of the writer itself
            delete writer;
        }
    }
    if (!G.forkedChild)
        drainAll();
    xTrace2a("xlog", 2, function, "freeing tag info");
    releaseTagSets();
    xTrace2a("xlog", 2, function, "logging is now direct to file, all tags enabled");
}

namespace xlog_testing {

void reset(const Options& options)
{
    LogBuffer::Globals& G = LogBuffer::g();
    std::thread* writer;
    {
        std::lock_guard<std::mutex> lock(G.startMutex);
        writer = G.writerThread;
        G.writerThread = nullptr;
    }
    if (writer) {
        G.shutdownFlag = true;
        {
            std::lock_guard<std::mutex> lock(G.writerMutex);
        }
        G.wakeUp.notify_all();
        writer->join();
        delete writer;
    }
    {
        std::lock_guard<std::mutex> lock(G.drainMutex);
        G.retiredBuffers.clear();
    }
    G.currentBuffer.store(nullptr);
    {
        std::lock_guard<std::mutex> lock(G.ownerMutex);
        G.currentOwner.reset();
    }
    G.writerStarts = 0;
    G.pendingCount = 0;
    G.overrunCount = 0;
    G.firstFlushDone = false;
    G.directMode = G.forkedChild;
    G.firstEntries = options.firstEntries;
    G.firstBytes = options.firstBytes;
    G.startWriter = options.startWriter;
    G.maxEntries = options.maxEntries;
    G.maxBytes = options.maxBytes;
    G.idleFlushMicros = options.idleFlush.count();
    G.betweenPositionLoads = nullptr;
    resetSettings();
    G.shutdownFlag = false;
}

void replaceQueue(unsigned long entries, unsigned long bytes)
{
    LogBuffer::Globals& G = LogBuffer::g();
    while (LogBuffer::output_from_oldest_buffer()) {}
    std::lock_guard<std::mutex> lock(G.drainMutex);
    G.retiredBuffers.clear();
    std::lock_guard<std::mutex> owner(G.ownerMutex);
    G.currentOwner = std::make_shared<LogBuffer>(entries, bytes);
    G.currentBuffer.store(G.currentOwner.get());
}

std::shared_ptr<LogBuffer> currentBuffer()
{
    std::lock_guard<std::mutex> lock(LogBuffer::g().ownerMutex);
    return LogBuffer::g().currentOwner;
}

unsigned writerStarts() { return LogBuffer::g().writerStarts.load(); }

void setBetweenPositionLoads(void (*hook)()) { LogBuffer::g().betweenPositionLoads.store(hook); }

std::size_t retiredCount()
{
    std::lock_guard<std::mutex> lock(LogBuffer::g().drainMutex);
    return LogBuffer::g().retiredBuffers.size();
}

}  // namespace xlog_testing

bool LogBuffer::waitUntilWritten(std::chrono::milliseconds timeout)
{
    Globals& G = g();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool written;
    for (;;) {
        bool haveWriter;
        {
            std::lock_guard<std::mutex> lock(G.startMutex);
            haveWriter = G.writerThread != nullptr;
        }
        if (!haveWriter)
            drainAll();
        written = G.pendingCount.load() == 0;
        if (written || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::lock_guard<std::mutex> lock(logFileMutex());
    if (fpLog)
        std::fflush(fpLog);
    return written;
}

void LogBuffer::setIdleFlushInterval(std::chrono::microseconds interval) { g().idleFlushMicros = interval.count(); }

}  // namespace devio
