// Placeholder until the trace call is built: traces go nowhere.
#include "xlog.h"

#include <cstdio>

namespace devio {

const char* const logLevel[5] = {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"};
// Defaults: tracing on; output 6 is the system console (2) plus the log file (4), so standard
// output is off; the console tag filter is skipped up to level 1; the console shows up to level 3
// and the file up to level 4.
std::uint32_t gEnableTracing = 1;
std::uint32_t gTracingLevel = 1;
std::uint32_t gTracingOutput = 6;
std::uint32_t gLogTagLevel = 3;
std::uint32_t gFileLevel = 4;

bool xTrace2a(const char* tag, unsigned level, const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Here xTrace2b drops every message and answers true, so nothing from xTrace2a or xAssert
    // appears anywhere.
    const bool ok = xTrace2b(tag, level, function, format, args);
    va_end(args);
    return ok;
}

bool xTrace2b(const char*, unsigned, const char*, const char*, va_list) { return true; }

bool xAssert(bool ok, const char* expression, const char* file, int line)
{
    if (ok)
        return false;
    // Level 0 is "ERROR" in logLevel; the trace result is ignored, so the return value reports
    // only the failed check.
    xTrace2a("xlog", 0, __PRETTY_FUNCTION__, "%s(%d): ASSERT FAILURE! Expression: %s\n", file, line, expression);
    return true;
}

int vsnprintf_logerr(char* buffer, std::size_t size, const char* format, va_list args)
{
    // Goes straight to std::vsnprintf, so the result is the full length the text needs, which can
    // exceed size - 1 when the text is cut, or negative on a formatting error.
    return std::vsnprintf(buffer, size, format, args);
}

int snprintf_logerr(char* buffer, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf_logerr(buffer, size, format, args);
    va_end(args);
    return n;
}

}  // namespace devio
