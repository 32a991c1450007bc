#pragma once
// Process activities and the system log of the framework stand-in.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef uint64_t NSActivityOptions;
constexpr NSActivityOptions NSActivityUserInitiated = 0x00FFFFFFull;
constexpr NSActivityOptions NSActivityIdleSystemSleepDisabled = 1ull << 20;

class NSProcessInfo {
public:
    struct Activity {
        uint64_t token;
        NSActivityOptions options;
        std::string reason;
    };
    static NSProcessInfo& processInfo();
    // Begins an activity and returns its token (never 0).
    uint64_t beginActivityWithOptions(NSActivityOptions options, const std::string& reason);
    void endActivity(uint64_t token);
    // The activities begun and not yet ended (tests).
    std::vector<Activity> activities() const;
};

namespace platform::process {
// Called on the calling thread after an activity began or ended (a front end
// that tells the desktop); null for none.
void SetActivityObserver(std::function<void()> observer);
}  // namespace platform::process

// A line on the system console: standard error, with the process name and ID.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
