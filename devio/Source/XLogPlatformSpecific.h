#pragma once
// What the logger needs of the operating system.
#include <cstddef>
#include <cstdint>

namespace devio {

class XLogPlatformSpecific {
public:
    // Hands one console line to the system console (standard error here), as
    // data, with bytes outside printable ASCII replaced by '?'.
    static void outputToConsole(const char* line);
    static std::uint64_t getThreadId();
    static int getProcessId();
};

}  // namespace devio
