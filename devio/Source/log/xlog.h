#pragma once
// The trace call of the device I/O library ("xlog").
//
// Every devio operation reports through xTrace2a(tag, level, function, format, ...).
// A message may reach standard output, the system console (standard error on
// this platform) and the log file; the console outputs are filtered by level
// and tag, the file by level only. See XLogSettings.h for the settings and the
// log file, LogBuffer.h for the asynchronous file writer.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace devio {

extern const char* const logLevel[5];  // "ERROR" ... "VERBOSE"
// The name of a level; levels above 4 are "VERBOSE".
const char* logLevelName(unsigned level);

// Process-wide switches; the settings read at initialisation may change them.
// They are atomics so that any thread may read them while initialisation runs.
extern std::atomic<std::uint32_t> gEnableTracing;  // 1: logging on
extern std::atomic<std::uint32_t> gTracingLevel;   // console: up to this level the tag filter is ignored
extern std::atomic<std::uint32_t> gTracingOutput;  // 1 stdout, 2 system console, 4 log file
extern std::atomic<std::uint32_t> gLogTagLevel;    // console: highest level at all
extern std::atomic<std::uint32_t> gFileLevel;      // file: highest level

enum : std::uint32_t { TraceToStdout = 1, TraceToConsole = 2, TraceToFile = 4 };

// Tag filter of the console outputs. The sets are replaced as a whole (never
// changed in place once published) and are never freed, so a reader that
// loaded a pointer may go on using it.
using TagSet = std::set<std::string, std::less<>>;
extern std::atomic<bool> gTagsAllDisabled;
extern std::atomic<TagSet*> pgTagsEnabled;
extern std::atomic<TagSet*> pgTagsDisabled;
extern std::atomic<TagSet*> pgAllTags;  // every tag that reached the tag test
extern std::mutex* const pgTagsMutex;   // serialises the replacement of the tag sets

bool xTrace2a(const char* tag, unsigned level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool xTrace2b(const char* tag, unsigned level, const char* function, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Traces "%s(%d): ASSERT FAILURE! Expression: %s\n" at level 0 when ok is
// false and returns true; returns false when ok is true. Never stops the process.
bool xAssert(bool ok, const char* expression, const char* file, int line);

// printf into a fixed buffer. A text that does not fit keeps its first size - 14
// characters followed by " (truncated) "; a formatting error appends
// " (vsnprintf error) ". In both cases a format ending in a newline keeps its
// newline as the last character. Returns the length of the text in the buffer.
int vsnprintf_logerr(char* buffer, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int snprintf_logerr(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Display name of a function signature: "virtual void devio::Device::initDevice(int)"
// shows as "Device::initDevice". nameOffset is where the name starts in
// function, classLength the length of its class part ("Device::"), nameLength
// the length of the whole name.
void xlog_extract_class_func(const char* function, std::size_t& nameOffset, std::size_t& classLength,
                             std::size_t& nameLength);
// len + 1 when text starts with the len characters of name followed by a space,
// len when followed by anything else but a letter, digit or '_', 0 when len is 0,
// longer than text, or text does not start with them.
std::size_t xlog_matching_name_length(const char* text, const char* name, std::size_t len);
// The part of text after a repeat of the function's name: a leading bare
// method name is skipped, then a leading display name.
const char* xlog_skip_function_name(const char* text, const char* function, std::size_t nameOffset,
                                    std::size_t classLength, std::size_t nameLength);

// An embedded tag: text that starts with '-', at least one character other than
// ' ', '-' and NUL, then "- ". Returns the tag (without dashes) or an empty view;
// rest receives the text after the prefix.
std::string_view xlog_embedded_tag(const char* text, const char** rest = nullptr);

// Thread ID of the calling thread (the system's ID, cached per thread).
std::uint64_t xlog_thread_id();

}  // namespace devio

// Convenience: trace under the calling function's full signature.
#define DEVIO_TRACE(tag, level, ...) ::devio::xTrace2a((tag), (level), __PRETTY_FUNCTION__, __VA_ARGS__)
