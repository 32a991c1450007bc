#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "sim/DeviceTiming.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

std::chrono::nanoseconds ThreadCpuTime()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Each test sets the spin margin it needs; the default comes back after.
class DeviceTiming : public ::testing::Test {
protected:
    void TearDown() override { sim::SetDeviceSpinMargin(saved_); }
    const microseconds saved_ = sim::DeviceSpinMargin();
};

// A device thread's timed wait ends on its deadline, never before: sleeping
// only, sleeping then spinning, spinning only (a wait shorter than the
// margin), and at once for a deadline already past. A wait much longer than
// the margin sleeps for most of it: its thread spends far less CPU time than
// the wait lasts.
TEST_F(DeviceTiming, TimedWaitEndsNoEarlierThanItsDeadlineAndSpinsOnlyTheMargin)
{
    struct Case {
        const char* name;
        microseconds margin;
        microseconds wait;
    };
    const Case cases[] = {
        {"sleep only", microseconds(0), milliseconds(5)},
        {"sleep, then spin", microseconds(120), milliseconds(5)},
        {"shorter than the margin: spin only", microseconds(2000), microseconds(500)},
        {"deadline past", microseconds(120), -milliseconds(1)},
        {"long wait, short margin", microseconds(200), milliseconds(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SetDeviceSpinMargin(c.margin);
        std::mutex m;
        sim::DeviceCondition cv;
        std::unique_lock<std::mutex> lock(m);
        const auto cpuBefore = ThreadCpuTime();
        const auto deadline = Clock::now() + c.wait;
        // A timed wait may also end on a spurious wake, before its deadline;
        // then it says so.
        for (int wakes = 0; wakes < 100; ++wakes) {
            const auto status = cv.wait_until(lock, deadline);
            const auto now = Clock::now();
            EXPECT_TRUE(lock.owns_lock());
            if (status == std::cv_status::timeout) {
                EXPECT_GE(now, deadline);
                break;
            }
            EXPECT_LT(now, deadline) << "a wait past its deadline must say timeout";
        }
        EXPECT_GE(Clock::now(), deadline);
        if (c.wait >= milliseconds(100)) {
            EXPECT_LT(ThreadCpuTime() - cpuBefore, c.wait / 2);
        }
    }
}

// A notification ends a wait early, whether it comes while the thread sleeps
// or while it spins; a spinning thread has the lock released, so the
// notifying thread can change what the waiter checks.
TEST_F(DeviceTiming, NotificationEndsTheWaitWhileSleepingOrSpinning)
{
    struct Case {
        const char* name;
        microseconds margin;
    };
    const Case cases[] = {
        {"sleeping", microseconds(0)},
        {"spinning (the whole wait is within the margin)", std::chrono::hours(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SetDeviceSpinMargin(c.margin);
        std::mutex m;
        sim::DeviceCondition cv;
        bool done = false;
        std::unique_lock<std::mutex> lock(m);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        // The notifier can take the lock only once this thread waits.
        std::thread notifier([&] {
            {
                std::lock_guard<std::mutex> guard(m);
                done = true;
            }
            cv.notify_one();
        });
        EXPECT_TRUE(cv.wait_until(lock, deadline, [&] { return done; }));
        EXPECT_LT(Clock::now(), deadline);
        lock.unlock();
        notifier.join();
    }
}

}  // namespace
