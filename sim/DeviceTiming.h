#pragma once
// The timing of the simulated devices' own threads. A thread that waits for a
// reply's due time waits on an absolute deadline of the monotonic clock.
//
// A sleep ends late: by the thread's timer slack (50 us by default on Linux,
// which the device threads set to the minimum) and by however long the kernel
// takes to run the woken thread again, tens of microseconds even on an idle
// virtual machine. So a device thread sleeps only until a little before the
// deadline (the spin margin) and spends the rest checking the clock, with its
// lock released and anything that ends the wait early (a new write, a stop, an
// unplug: a notification) still seen.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace sim {

// Sets the calling thread's timer slack to the device threads' setting. Each
// device thread calls it when it starts.
void ApplyDeviceTimerSlack();

// The device threads' timer slack (1 ns, the minimum, unless changed). For
// benchmarks that compare with the system's default; threads started after
// the call take it.
void SetDeviceTimerSlack(std::chrono::nanoseconds slack);

// How long before a deadline a device thread's timed wait stops sleeping and
// spins (see DeviceCondition). Zero: the wait only sleeps. Takes effect from
// the next wait on.
void SetDeviceSpinMargin(std::chrono::microseconds margin);
std::chrono::microseconds DeviceSpinMargin();

// A condition variable for the device threads, whose timed wait ends on its
// deadline rather than when the kernel gets round to it: it sleeps to the
// spin margin before the deadline, then spins with the lock released until
// the deadline or a notification. A spin lasts at most the margin; a wait
// whose deadline has passed returns at once.
//
// Each notification also counts, so that a spinning thread sees it; state
// that ends a wait must change under the waiter's mutex, as with any
// condition variable, and be notified after the change.
class DeviceCondition {
public:
    using Clock = std::chrono::steady_clock;

    void notify_one() noexcept;
    void notify_all() noexcept;

    void wait(std::unique_lock<std::mutex>& lock) { cv_.wait(lock); }
    template <class Predicate>
    void wait(std::unique_lock<std::mutex>& lock, Predicate done)
    {
        cv_.wait(lock, std::move(done));
    }

    // As std::condition_variable::wait_until: the lock is held again on
    // return; cv_status::timeout once the deadline has come, no_timeout on a
    // notification (or a spurious wake).
    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    // Until `done` or the deadline; returns done().
    template <class Predicate>
    bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate done)
    {
        while (!done())
            if (wait_until(lock, deadline) == std::cv_status::timeout)
                return done();
        return true;
    }

private:
    std::condition_variable cv_;
    std::atomic<std::uint64_t> notifications_{0};
};

}  // namespace sim
