/*
 * Runs posted jobs on a thread of its own, in due order, from a multimap keyed by due time. post,
 * cancel and drain share one mutex and condition with the run loop, and the loop lets go of the
 * lock while a job runs.
 */
#include "sim/receiver/Scheduler.h"
#include "sim/DeviceTiming.h"

namespace sim {

Scheduler::Scheduler()
    : thread_([this] {
          ApplyDeviceTimerSlack();
          run();
      })
{}

Scheduler::~Scheduler()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // Jobs still waiting are dropped here. A job already running finishes first, and the loop
        // then sees stop_.
        jobs_.clear();
    }
    cv_.notify_all();
    thread_.join();  // never from one of its own jobs
}

std::uint64_t Scheduler::post(std::chrono::milliseconds delay, std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = next_++;
    // Jobs with equal due times run in the order they were posted, because the multimap keeps
    // equal keys in insertion order.
    jobs_.emplace(Clock::now() + delay, std::make_pair(id, std::move(job)));
    cv_.notify_all();
    return id;
}

void Scheduler::cancel(std::uint64_t job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second.first == job) {
            jobs_.erase(it);
            return;
        }
    }
}

void Scheduler::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // drain also returns while jobs due later still wait, or once the scheduler stops.
    cv_.wait(lock, [this] { return stop_ || (!running_ && (jobs_.empty() || jobs_.begin()->first > Clock::now())); });
}

void Scheduler::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (jobs_.empty()) {
            cv_.wait(lock);
            continue;
        }
        const auto due = jobs_.begin()->first;
        if (due > Clock::now()) {
            cv_.wait_until(lock, due);
            continue;
        }
        auto job = std::move(jobs_.begin()->second.second);
        jobs_.erase(jobs_.begin());
        running_ = true;
        // The job runs unlocked, so it may post or cancel without deadlock.
        lock.unlock();
        job();
        lock.lock();
        running_ = false;
        cv_.notify_all();
    }
}

}  // namespace sim
