#include "sim/DeviceTiming.h"

#include <sys/prctl.h>

namespace sim {

namespace {

std::atomic<long long> gSlackNanoseconds{1};

// The spin margin, from bench_latency on an 8-core virtual machine: a thread
// sleeping to an absolute deadline 1 ms ahead with the least timer slack
// wakes a median 40 to 60 us late; 99 % of its wakes come within about 85 us
// when the machine is idle, 90 % within about 80 us under load. 120 us covers
// those with room to spare. A wait then spins for the margin less its sleep's
// lateness, some 60 to 80 us of CPU time per reply; a wider margin buys
// little, since what is left of the tail under load is milliseconds long.
std::atomic<long long> gSpinMarginMicroseconds{120};

inline void CpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

}  // namespace

void ApplyDeviceTimerSlack()
{
    ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(gSlackNanoseconds.load()), 0, 0, 0);
}

void SetDeviceTimerSlack(std::chrono::nanoseconds slack) { gSlackNanoseconds = slack.count() > 0 ? slack.count() : 1; }

void SetDeviceSpinMargin(std::chrono::microseconds margin)
{
    gSpinMarginMicroseconds = margin.count() > 0 ? margin.count() : 0;
}

std::chrono::microseconds DeviceSpinMargin() { return std::chrono::microseconds(gSpinMarginMicroseconds.load()); }

void DeviceCondition::notify_one() noexcept
{
    notifications_.fetch_add(1, std::memory_order_release);
    cv_.notify_one();
}

void DeviceCondition::notify_all() noexcept
{
    notifications_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
}

std::cv_status DeviceCondition::wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline)
{
    // Read under the caller's lock, right after it checked its state: a
    // change made after this point is notified after it, so a later count
    // differs.
    const std::uint64_t seen = notifications_.load(std::memory_order_acquire);
    const auto margin = DeviceSpinMargin();
    auto now = Clock::now();
    if (now >= deadline)
        return std::cv_status::timeout;
    if (deadline - now > margin) {
        if (cv_.wait_until(lock, deadline - margin) == std::cv_status::no_timeout)
            return std::cv_status::no_timeout;
        now = Clock::now();
    }
    if (now < deadline && margin.count() > 0) {
        lock.unlock();
        while (notifications_.load(std::memory_order_acquire) == seen && Clock::now() < deadline)
            CpuPause();
        lock.lock();
    }
    return Clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

}  // namespace sim
