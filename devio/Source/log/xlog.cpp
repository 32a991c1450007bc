// The trace call: switches, filtering, message formatting and the console outputs.
#include "xlog.h"

#include <cctype>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "LogBuffer.h"
#include "XLogPlatformSpecific.h"
#include "XLogSettings.h"

namespace devio {

// Indexed through logLevelName, which maps any level of 5 or more to the last name.
const char* const logLevel[5] = {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"};

// Zero makes every trace return at once, before initialisation; xLogInit sets it from the
// settings.
std::atomic<std::uint32_t> gEnableTracing{1};
// Tagged lines at or below this level pass the console's tag filter even when their tag is
// disabled.
std::atomic<std::uint32_t> gTracingLevel{1};
std::atomic<std::uint32_t> gTracingOutput{6};
// The console's level ceiling in wantedOutputs.
std::atomic<std::uint32_t> gLogTagLevel{3};
// The log file's level ceiling in wantedOutputs.
std::atomic<std::uint32_t> gFileLevel{4};

// Starts true: until a tag list without "-*" clears it, a tagged line above gTracingLevel reaches
// the console only if its tag is enabled.
std::atomic<bool> gTagsAllDisabled{true};
// These three pointers are swapped under pgTagsMutex and read without it; null, before publishing
// or after release, reads as an empty set.
std::atomic<TagSet*> pgTagsEnabled{nullptr};
std::atomic<TagSet*> pgTagsDisabled{nullptr};
std::atomic<TagSet*> pgAllTags{nullptr};
// Constant-initialised, so that a trace from another file's static
// initialiser finds it ready; std::mutex has nothing to destroy, so threads
// may also trace during and after static destruction.
namespace {
constinit std::mutex tagsMutexStorage;
}
std::mutex* const pgTagsMutex = &tagsMutexStorage;

namespace {

// Both the formatted message and the console line must fit in this many bytes with their
// terminator; longer output is truncated.
constexpr std::size_t kMessageSize = 1024;

bool inSet(const std::atomic<TagSet*>& set, std::string_view tag)
{
    const TagSet* s = set.load(std::memory_order_acquire);
    return s && s->find(tag) != s->end();
}

// The set of all tags is replaced, never changed in place, so that the common
// case (a tag already recorded) takes no lock.
void recordTag(std::string_view tag)
{
    // A check without the lock first; it is repeated under the lock, since another thread may have
    // added the tag meanwhile.
    if (inSet(pgAllTags, tag))
        return;
    std::lock_guard<std::mutex> lock(*pgTagsMutex);
    // At shutdown no set is published, so the null left by releaseTagSets stays.
    if (LogBuffer::shutting_down() || inSet(pgAllTags, tag))
        return;
    const TagSet* old = pgAllTags.load(std::memory_order_relaxed);
    auto* all = old ? new TagSet(*old) : new TagSet;
    all->emplace(tag);
    if (TagSet* replaced = pgAllTags.exchange(all, std::memory_order_acq_rel))
        keepRetiredTagSet(replaced);
}

// What the tag sets say of one tag, kept per thread for the last few tags: a
// set is replaced, never changed in place, and a replaced one is never freed,
// so the answers hold while the three sets are the ones they were read from.
struct TagAnswers {
    static constexpr std::size_t kMaxTag = 40;
    char tag[kMaxTag];
    // A length of kMaxTag + 1 matches no tag and marks an empty slot; tags longer than kMaxTag are
    // never stored.
    std::size_t length = kMaxTag + 1;  // no tag
    const TagSet* all = nullptr;
    const TagSet* enabled = nullptr;
    const TagSet* disabled = nullptr;
    bool inEnabled = false;
    bool inDisabled = false;
};
// Four slots per thread, reused in turn.
thread_local TagAnswers tTagAnswers[4];
thread_local unsigned tTagAnswersNext = 0;

// Records the tag (recordTag) and answers whether the enabled and disabled
// sets hold it.
const TagAnswers& lookUpTag(std::string_view tag)
{
    const TagSet* all = pgAllTags.load(std::memory_order_acquire);
    const TagSet* enabled = pgTagsEnabled.load(std::memory_order_acquire);
    const TagSet* disabled = pgTagsDisabled.load(std::memory_order_acquire);
    for (const TagAnswers& a : tTagAnswers)
        if (a.length == tag.size() && a.all == all && all && a.enabled == enabled && a.disabled == disabled &&
            std::memcmp(a.tag, tag.data(), tag.size()) == 0)
            return a;
    recordTag(tag);
    TagAnswers& a = tTagAnswers[tTagAnswersNext++ % std::size(tTagAnswers)];
    a.length = TagAnswers::kMaxTag + 1;
    // Reloaded after recordTag, which may have just replaced the all-tags set with one that holds
    // this tag.
    a.all = pgAllTags.load(std::memory_order_acquire);
    a.enabled = enabled;
    a.disabled = disabled;
    a.inEnabled = enabled && enabled->find(tag) != enabled->end();
    a.inDisabled = disabled && disabled->find(tag) != disabled->end();
    // A set read since the tag was recorded may not hold it (shut down): not kept.
    if (tag.size() <= TagAnswers::kMaxTag && a.all && a.all->find(tag) != a.all->end()) {
        std::memcpy(a.tag, tag.data(), tag.size());
        a.length = tag.size();
    }
    return a;
}

long long microsecondsOf(auto timePoint)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(timePoint.time_since_epoch()).count();
}

}  // namespace

const char* logLevelName(unsigned level) { return logLevel[level < 5 ? level : 4]; }

std::uint64_t xlog_thread_id()
{
    // Fetched once per thread and cached.
    thread_local const std::uint64_t id = XLogPlatformSpecific::getThreadId();
    return id;
}

// Examples: "-net- ready" gives tag "net" with rest "ready"; "-net-x", "--" and "-a b" give no tag
// and leave rest untouched.
std::string_view xlog_embedded_tag(const char* text, const char** rest)
{
    if (!text || text[0] != '-')
        return {};
    std::size_t i = 1;
    while (text[i] != '\0' && text[i] != ' ' && text[i] != '-')
        ++i;
    if (i == 1 || text[i] != '-' || text[i + 1] != ' ')
        return {};
    if (rest)
        *rest = text + i + 2;
    return std::string_view(text + 1, i - 1);
}

// Example: "void devio::Conn::open(int)" gives nameOffset 12 (at "Conn"), nameLength 10
// ("Conn::open") and classLength 6 ("Conn::").
void xlog_extract_class_func(const char* function, std::size_t& nameOffset, std::size_t& classLength,
                             std::size_t& nameLength)
{
    nameOffset = classLength = nameLength = 0;
    if (!function)
        return;
    const std::size_t length = std::strlen(function);
    std::size_t end = length;
    if (end > 0 && function[end - 1] == ')') {
        // Find the matching '(' counting backwards; an unbalanced signature
        // keeps its whole length.
        int depth = 0;
        // depth returns to 0 at the '(' that opens the outer parameter list, so nested parentheses
        // such as a function-pointer parameter are skipped over.
        for (std::size_t i = end; i > 0; --i) {
            const char c = function[i - 1];
            if (c == ')')
                ++depth;
            else if (c == '(' && --depth == 0) {
                end = i - 1;
                break;
            }
        }
    }
    std::size_t start = end;
    // Stops at a space or '*', so a return type like "char *" is left out of the name.
    while (start > 0 && function[start - 1] != ' ' && function[start - 1] != '*')
        --start;
    static constexpr char kNamespace[] = "devio::";
    constexpr std::size_t kNamespaceLength = sizeof kNamespace - 1;
    if (end - start >= kNamespaceLength && std::strncmp(function + start, kNamespace, kNamespaceLength) == 0)
        start += kNamespaceLength;
    nameOffset = start;
    nameLength = end - start;
    // The class part runs up to the first "::"; one found past the name (in
    // the parameter list) does not count.
    if (const char* colons = std::strstr(function + start, "::"); colons && colons + 2 <= function + end)
        classLength = static_cast<std::size_t>(colons + 2 - (function + start));
}

// Examples with name "open" and len 4: "open file" gives 5 (the space is eaten), "open:" gives 4,
// and "opened" gives 0.
std::size_t xlog_matching_name_length(const char* text, const char* name, std::size_t len)
{
    if (len == 0 || !text || !name)
        return 0;
    // strncmp stops at the text's terminator, so a text shorter than len never matches.
    if (std::strncmp(text, name, len) != 0 || ::strnlen(name, len) < len)
        return 0;
    // A longer word that merely starts with the name ("opened" after "open") is no repeat.
    const unsigned char next = static_cast<unsigned char>(text[len]);
    if (std::isalnum(next) || next == '_')
        return 0;
    return next == ' ' ? len + 1 : len;
}

const char* xlog_skip_function_name(const char* text, const char* function, std::size_t nameOffset,
                                    std::size_t classLength, std::size_t nameLength)
{
    if (!function || nameLength == 0)
        return text;
    const char* name = function + nameOffset;
    // Strips the bare method name first, then the qualified name, each at most once. With
    // "Conn::open", the text "open: x" becomes ": x" and "Conn::open done" becomes "done".
    text += xlog_matching_name_length(text, name + classLength, nameLength - classLength);
    text += xlog_matching_name_length(text, name, nameLength);
    return text;
}

namespace {

// printf's output into a fixed buffer for the conversions that trace formats
// use: %d %i %u %x %X %o %c %s and %%, with the flags '-' and '0', a width and
// a precision (each also as '*') and the length modifiers hh h l ll j z t.
// Writes what vsnprintf writes and returns the whole length as it does; -1
// when the format holds anything else (other conversions or flags, positional
// arguments, a null string), and then the caller formats with vsnprintf, which
// also answers a text longer than INT_MAX.
class QuickFormat {
public:
    // One byte is kept for the terminator; vsnprintf_logerr only calls with a size of at least 1.
    QuickFormat(char* buffer, std::size_t size) : buffer_(buffer), room_(size - 1) {}

    long long run(const char* format, va_list args)
    {
        for (const char* p = format;;) {
            const char* percent = std::strchr(p, '%');
            if (!percent) {
                put(p, std::strlen(p));
                break;
            }
            put(p, static_cast<std::size_t>(percent - p));
            p = percent + 1;
            if (*p == '%') {
                put('%');
                ++p;
                continue;
            }
            bool left = false, zero = false;
            for (;; ++p) {
                if (*p == '-')
                    left = true;
                else if (*p == '0')
                    zero = true;
                else
                    break;
            }
            // Flags not handled here hand the whole format to vsnprintf.
            if (*p == '+' || *p == ' ' || *p == '#' || *p == '\'' || *p == 'I')
                return -1;
            long long width = 0;
            if (*p == '*') {
                const int w = va_arg(args, int);
                ++p;
                // A digit after '*' means a positional width such as *1$, which is left to
                // vsnprintf.
                if (*p >= '0' && *p <= '9')
                    return -1;  // "*<n>$"
                // A negative '*' width means left-justify with its magnitude, as in printf;
                // widening before negating keeps INT_MIN from overflowing.
                if (w < 0) {
                    left = true;
                    width = -static_cast<long long>(w);
                } else {
                    width = w;
                }
            } else {
                width = number(p);
                // A '$' after the number marks a positional argument.
                if (width < 0 || *p == '$')
                    return -1;
            }
            long long precision = -1;
            if (*p == '.') {
                ++p;
                if (*p == '*') {
                    ++p;
                    if (*p >= '0' && *p <= '9')
                        return -1;
                    const int given = va_arg(args, int);
                    // A negative '*' precision counts as none, as in printf.
                    precision = given < 0 ? -1 : given;
                } else {
                    precision = number(p);
                    if (precision < 0)
                        return -1;
                }
            }
            int lengthBits = 32;  // 8 hh, 16 h, 32 none, 64 l ll j z t
            if (p[0] == 'h' && p[1] == 'h') {
                lengthBits = 8;
                p += 2;
            } else if (p[0] == 'h') {
                lengthBits = 16;
                ++p;
            } else if (p[0] == 'l' && p[1] == 'l') {
                lengthBits = 64;
                p += 2;
            } else if (p[0] == 'l' || p[0] == 'j' || p[0] == 'z' || p[0] == 't') {
                lengthBits = 64;
                ++p;
            }
            // A format ending in '%' yields the terminator here; it reaches default and falls back
            // before p is read again.
            const char conversion = *p++;
            switch (conversion) {
                case 'd':
                case 'i': {
                    long long value;
                    if (lengthBits == 64)
                        value = va_arg(args, long long);
                    else
                        value = va_arg(args, int);
                    // hh and h arguments arrive promoted to int and are narrowed here; %hhd of 200
                    // prints -56.
                    if (lengthBits == 8)
                        value = static_cast<signed char>(value);
                    else if (lengthBits == 16)
                        value = static_cast<short>(value);
                    // Negated in unsigned arithmetic, so LLONG_MIN gives its true magnitude
                    // without overflow.
                    const unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                                   : static_cast<unsigned long long>(value);
                    putInteger(value < 0, magnitude, 10, false, left, zero, width, precision);
                    break;
                }
                case 'u':
                case 'x':
                case 'X':
                case 'o': {
                    unsigned long long value;
                    if (lengthBits == 64)
                        value = va_arg(args, unsigned long long);
                    else
                        value = va_arg(args, unsigned);
                    if (lengthBits == 8)
                        value = static_cast<unsigned char>(value);
                    else if (lengthBits == 16)
                        value = static_cast<unsigned short>(value);
                    const unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
                    putInteger(false, value, base, conversion == 'X', left, zero, width, precision);
                    break;
                }
                case 'c': {
                    // %lc, the '0' flag or a precision with %c go to vsnprintf.
                    if (lengthBits != 32 || zero || precision >= 0)
                        return -1;
                    const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
                    putField(&c, 1, left, width);
                    break;
                }
                case 's': {
                    if (lengthBits != 32 || zero)
                        return -1;
                    const char* text = va_arg(args, const char*);
                    if (!text)
                        return -1;
                    // With a precision, only that many bytes are read, so the text need not be
                    // terminated.
                    const std::size_t n =
                        precision >= 0 ? ::strnlen(text, static_cast<std::size_t>(precision)) : std::strlen(text);
                    putField(text, n, left, width);
                    break;
                }
                default:
                    return -1;
            }
        }
        // Terminates after what fit; length_ still counts the full output, as vsnprintf's return
        // value does.
        buffer_[std::min(length_, room_)] = '\0';
        return static_cast<long long>(length_);
    }

private:
    // A decimal number at p (moved past it); -1 when it does not fit an int.
    static long long number(const char*& p)
    {
        // Example: "2147483648" exceeds INT_MAX and gives -1.
        long long n = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            n = n * 10 + (*p - '0');
            if (n > INT_MAX)
                return -1;
        }
        return n;
    }
    // Output past room_ is counted but not stored.
    void put(const char* s, std::size_t n)
    {
        if (length_ < room_)
            std::memcpy(buffer_ + length_, s, std::min(n, room_ - length_));
        length_ += n;
    }
    void put(char c)
    {
        if (length_ < room_)
            buffer_[length_] = c;
        ++length_;
    }
    void fill(char c, long long n)
    {
        if (n <= 0)
            return;
        if (length_ < room_)
            std::memset(buffer_ + length_, c, std::min(static_cast<std::size_t>(n), room_ - length_));
        length_ += static_cast<std::size_t>(n);
    }
    void putField(const char* s, std::size_t n, bool left, long long width)
    {
        // A negative padding (text wider than the width) writes nothing.
        const long long padding = width - static_cast<long long>(n);
        if (!left)
            fill(' ', padding);
        put(s, n);
        if (left)
            fill(' ', padding);
    }
    void putInteger(bool negative, unsigned long long value, unsigned base, bool upper, bool left, bool zero,
                    long long width, long long precision)
    {
        static constexpr char kLower[] = "0123456789abcdef";
        static constexpr char kUpper[] = "0123456789ABCDEF";
        const char* const symbols = upper ? kUpper : kLower;
        char digits[24];
        char* const end = digits + sizeof digits;
        char* first = end;
        // Value 0 with precision 0 prints no digits, as in printf: %.0d of 0 gives only width
        // padding.
        if (value != 0 || precision != 0) {
            // Constant divisors: shifts and multiplications, not divisions.
            if (base == 16) {
                do {
                    *--first = symbols[value & 15];
                    value >>= 4;
                } while (value != 0);
            } else if (base == 10) {
                do {
                    *--first = symbols[value % 10];
                    value /= 10;
                } while (value != 0);
            } else {
                do {
                    *--first = symbols[value & 7];
                    value >>= 3;
                } while (value != 0);
            }
        }
        const long long count = end - first;
        const long long zeros = precision > count ? precision - count : 0;
        // Examples: %05d of -42 gives padding 2 and "-0042"; %5.3d of -7 gives 2 zeros, padding 1
        // and " -007".
        const long long padding = width - (negative ? 1 : 0) - zeros - count;
        // The '0' flag pads with zeros after the sign, and only when there is no precision and no
        // left-justification; otherwise spaces are used, as in printf.
        if (!left && !(zero && precision < 0))
            fill(' ', padding);
        if (negative)
            put('-');
        if (!left && zero && precision < 0)
            fill('0', padding);
        fill('0', zeros);
        put(first, static_cast<std::size_t>(count));
        if (left)
            fill(' ', padding);
    }

    char* buffer_;
    std::size_t room_;
    std::size_t length_ = 0;
};

// vsnprintf, done by QuickFormat when it can.
int formatMessage(char* buffer, std::size_t size, const char* format, va_list args)
{
    va_list quick;
    // Formatting works on a copy, so a fallback to vsnprintf starts again from the first argument.
    va_copy(quick, args);
    const long long n = format ? QuickFormat(buffer, size).run(format, quick) : -1;
    va_end(quick);
    // Lengths above INT_MAX cannot be returned as int, so vsnprintf answers them.
    if (n >= 0 && n <= INT_MAX)
        return static_cast<int>(n);
    return std::vsnprintf(buffer, size, format, args);
}

}  // namespace

int vsnprintf_logerr(char* buffer, std::size_t size, const char* format, va_list args)
{
    static constexpr char kTruncated[] = " (truncated) ";
    static constexpr char kError[] = " (vsnprintf error) ";
    // Nothing is written into a missing or empty buffer.
    if (!buffer || size == 0)
        return 0;
    const int n = formatMessage(buffer, size, format, args);
    if (n >= 0 && static_cast<std::size_t>(n) < size)
        return n;
    int result;
    if (n >= 0) {
        // Truncated output ends with the marker, its terminator in the last byte; a buffer smaller
        // than the marker keeps the plain cut text.
        if (size >= sizeof kTruncated)
            std::memcpy(buffer + size - sizeof kTruncated, kTruncated, sizeof kTruncated);
        result = static_cast<int>(size - 1);
    } else {
        // After a format error the buffer contents are unknown, so it is terminated at its end
        // first.
        buffer[size - 1] = '\0';
        if (size < sizeof kError) {
            buffer[0] = '\0';
            return 0;
        }
        std::size_t kept = std::strlen(buffer);
        // Example: with size 1024 and a 20-byte marker, at most 1004 characters are kept before
        // it, and the result is 1023.
        if (kept > size - sizeof kError)
            kept = size - sizeof kError;
        std::memcpy(buffer + kept, kError, sizeof kError);
        result = static_cast<int>(kept + sizeof kError - 1);
    }
    const std::size_t formatLength = format ? std::strlen(format) : 0;
    // A format ending in a newline keeps one: the last character, often part of a marker, becomes
    // '\n'.
    if (formatLength > 0 && format[formatLength - 1] == '\n' && result >= 1)
        buffer[result - 1] = '\n';
    return result;
}

int snprintf_logerr(char* buffer, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf_logerr(buffer, size, format, args);
    va_end(args);
    return n;
}

bool xTrace2a(const char* tag, unsigned level, const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool ok = xTrace2b(tag, level, function, format, args);
    va_end(args);
    return ok;
}

namespace {

struct Wanted {
    bool console = false;
    bool file = false;
};

// Whether the console's tag filter passes a line of this level and tag (a
// line without a tag passes); the tag is recorded as one that reached it.
bool consoleTagPasses(unsigned level, std::string_view tag)
{
    // Untagged lines pass and are not recorded.
    if (tag.empty())
        return true;
    // Looked up before the level check, so every tag that reaches the console filter is recorded,
    // even when its level alone lets it through.
    const TagAnswers& answers = lookUpTag(tag);
    if (level <= gTracingLevel.load(std::memory_order_relaxed))
        return true;
    // Example: a level-3 line tagged "net", with gTracingLevel 1, passes unless net is disabled,
    // or all tags are disabled and net is not enabled.
    return !answers.inDisabled && !(gTagsAllDisabled.load(std::memory_order_relaxed) && !answers.inEnabled);
}

// Where a line of this level may go (the console before its tag filter).
Wanted wantedOutputs(unsigned level)
{
    // A cheap check before xLogInit, so traces with logging off never touch the init mutex.
    if (gEnableTracing.load(std::memory_order_relaxed) == 0)
        return {};
    xLogInit();
    if (gEnableTracing.load(std::memory_order_relaxed) == 0)
        return {};  // the settings switched logging off
    const std::uint32_t output = gTracingOutput.load(std::memory_order_relaxed);
    Wanted wanted;
    // Header lines written while file output is on stay off the console.
    wanted.console = (output & (TraceToStdout | TraceToConsole)) != 0 &&
                     level <= gLogTagLevel.load(std::memory_order_relaxed) && !xLogHeaderToFileOnly();
    wanted.file = (output & TraceToFile) != 0 && level <= gFileLevel.load(std::memory_order_relaxed);
    return wanted;
}

}  // namespace

bool xTraceWanted(unsigned level)
{
    const Wanted wanted = wantedOutputs(level);
    return wanted.console || wanted.file;
}

bool xTraceWanted(unsigned level, const char* tag)
{
    const Wanted wanted = wantedOutputs(level);
    // File output needs no tag check; the console's tag filter runs only when the file does not
    // want the line.
    return wanted.file || (wanted.console && consoleTagPasses(level, tag ? tag : ""));
}

bool xTrace2b(const char* tag, unsigned level, const char* function, const char* format, va_list args)
{
    const Wanted wanted = wantedOutputs(level);
    bool consoleWanted = wanted.console;
    const bool fileWanted = wanted.file;
    // A filtered-out line returns true; only a file write the buffer refuses returns false.
    if (!consoleWanted && !fileWanted)
        return true;
    const std::uint32_t output = gTracingOutput.load(std::memory_order_relaxed);
    // Both clocks are read before formatting, so the times mark the call.
    const long long steadyTime = microsecondsOf(std::chrono::steady_clock::now());
    const long long systemTime = microsecondsOf(std::chrono::system_clock::now());

    std::string_view consoleTag;
    const char* consoleText = nullptr;  // set when the format carries an embedded tag
    if (consoleWanted) {
        const char* afterTag = nullptr;
        // A tag at the start of the format ("-net- ...") replaces the tag argument for the console
        // filter and display.
        consoleTag = xlog_embedded_tag(format, &afterTag);
        const bool embedded = !consoleTag.empty();
        if (!embedded && tag && *tag)
            consoleTag = tag;
        consoleWanted = consoleTagPasses(level, consoleTag);
        if (embedded)
            consoleText = afterTag;
    }
    if (!consoleWanted && !fileWanted)
        return true;

    char message[kMessageSize];
    message[0] = '\0';
    // The file receives this message as formatted, embedded tag prefix included.
    const int length = format ? vsnprintf_logerr(message, sizeof message, format, args) : 0;

    if (fileWanted) {
        const bool queued = LogBuffer::logToBuffer(steadyTime, systemTime, static_cast<unsigned>(xlog_thread_id()),
                                                   level, tag, function, message, static_cast<unsigned long>(length));
        // Without console output, or when the buffer refused the line, the buffer's answer is
        // returned and the console is skipped.
        if (!consoleWanted || !queued)
            return queued;
    }

    const char* text = message;
    if (consoleText)
        xlog_embedded_tag(message, &text);
    std::size_t nameOffset, classLength, nameLength;
    xlog_extract_class_func(function, nameOffset, classLength, nameLength);
    // A message that starts with the function name drops it, since the line prints the name
    // already.
    text = xlog_skip_function_name(text, function, nameOffset, classLength, nameLength);
    const char* name = function ? function + nameOffset : "";

    char line[kMessageSize];
    // Example: level 2, function "void devio::Conn::open(int)" and format "-net- ready" print
    // "INFO - Conn::open -net- ready".
    if (consoleText)
        snprintf_logerr(line, sizeof line, "%s - %.*s -%.*s- %s\n", logLevelName(level), static_cast<int>(nameLength),
                        name, static_cast<int>(consoleTag.size()), consoleTag.data(), text);
    else
        snprintf_logerr(line, sizeof line, "%s - %.*s %s\n", logLevelName(level), static_cast<int>(nameLength), name,
                        text);
    if (output & TraceToStdout) {
        std::fputs(line, stdout);
        // Flushed after each line during shutdown.
        if (LogBuffer::shutting_down())
            std::fflush(stdout);
    }
    if (output & TraceToConsole)
        XLogPlatformSpecific::outputToConsole(line);
    return true;
}

bool xAssert(bool ok, const char* expression, const char* file, int line)
{
    // Returns true only for a failed assertion, after tracing it at level 0.
    if (ok)
        return false;
    xTrace2a("xlog", 0, __PRETTY_FUNCTION__, "%s(%d): ASSERT FAILURE! Expression: %s\n", file, line, expression);
    return true;
}

}  // namespace devio
