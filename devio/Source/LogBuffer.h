/*
 * A log sink that does nothing: every entry is accepted with true, and shutting_down always
 * answers false.
 */
#pragma once
namespace devio {
class LogBuffer {
public:
    static bool logToBuffer(long long, long long, unsigned, unsigned, const char*, const char*, const char*,
                            unsigned long) { return true; }
    static bool shutting_down() { return false; }
};
}  // namespace devio
