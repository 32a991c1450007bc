#pragma once
// The trace call of the device I/O library ("xlog").
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace devio {

extern const char* const logLevel[5];  // "ERROR" ... "VERBOSE"

// Process-wide switches; the settings read at initialisation may change them.
extern std::uint32_t gEnableTracing;
extern std::uint32_t gTracingLevel;
extern std::uint32_t gTracingOutput;  // 1 stdout, 2 system console, 4 log file
extern std::uint32_t gLogTagLevel;
extern std::uint32_t gFileLevel;

bool xTrace2a(const char* tag, unsigned level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool xTrace2b(const char* tag, unsigned level, const char* function, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Traces "%s(%d): ASSERT FAILURE! Expression: %s\n" at level 0 when ok is
// false and returns true; returns false when ok is true. Never stops the process.
bool xAssert(bool ok, const char* expression, const char* file, int line);

int vsnprintf_logerr(char* buffer, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int snprintf_logerr(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace devio

// Convenience: trace under the calling function's full signature.
#define DEVIO_TRACE(tag, level, ...) ::devio::xTrace2a((tag), (level), __PRETTY_FUNCTION__, __VA_ARGS__)
