/*
 * Keeps the activities that have begun and not yet ended in one process-wide list under a mutex,
 * and calls an optional observer after each begin or end; NSLog writes a timestamped line to
 * standard error.
 */
#include "platform/Foundation/NSProcessInfo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
struct Activities {
    std::mutex mutex;
    std::vector<NSProcessInfo::Activity> live;
    uint64_t next = 1;
    std::function<void()> observer;
};
Activities& activityState()
{
    static auto* a = new Activities();  // lives for the whole process
    return *a;
}
void tellObserver()
{
    // The observer is copied under the lock and called after the lock is released, so it may
    // itself begin, end or list activities without deadlocking.
    std::function<void()> observer;
    {
        auto& a = activityState();
        std::lock_guard<std::mutex> lock(a.mutex);
        observer = a.observer;
    }
    if (observer)
        observer();
}
}  // namespace

NSProcessInfo& NSProcessInfo::processInfo()
{
    static NSProcessInfo info;
    return info;
}

uint64_t NSProcessInfo::beginActivityWithOptions(NSActivityOptions options, const std::string& reason)
{
    auto& a = activityState();
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        // Tokens come from a counter that starts at 1 and rises by one per call.
        token = a.next++;
        a.live.push_back({token, options, reason});
    }
    tellObserver();
    return token;
}

void NSProcessInfo::endActivity(uint64_t token)
{
    auto& a = activityState();
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        // An unknown or already ended token removes nothing, but the observer is still told.
        a.live.erase(std::remove_if(a.live.begin(), a.live.end(), [token](auto& x) { return x.token == token; }),
                     a.live.end());
    }
    tellObserver();
}

void platform::process::SetActivityObserver(std::function<void()> observer)
{
    auto& a = activityState();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.observer = std::move(observer);
}

std::vector<NSProcessInfo::Activity> NSProcessInfo::activities() const
{
    auto& a = activityState();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.live;
}

void NSLog(const char* format, ...)
{
    char message[2048];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to fit the 2048-byte buffer, NUL included.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // glibc's short name of the running program, shown on each line.
    extern char* program_invocation_short_name;
    std::fprintf(stderr, "%s %s[%d] %s\n", stamp, program_invocation_short_name, static_cast<int>(::getpid()), message);
}
