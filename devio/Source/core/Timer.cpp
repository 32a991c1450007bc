#include "Timer.h"

#include <chrono>
#include <utility>

#include "platform/threads/RetiredThreads.h"

namespace devio {

Timer::Timer(int timerId) : timer_id_(timerId) {}

Timer::~Timer()
{
    ThreadList threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        if (worker_)
            threads.push_back(std::move(*worker_));
        worker_.reset();
        for (auto& w : retired_)
            threads.push_back(std::move(w));
        retired_.clear();
    }
    cv_.notify_all();
    // The last reference may be dropped by the worker itself once its event is
    // out: that thread cannot join itself and ends right after this.
    platform::joinThreads(threads);
}

bool Timer::on_firing_thread() const { return firing_thread_.load() == std::this_thread::get_id(); }

Timer::ThreadList Timer::cancel_locked()
{
    ++generation_;
    if (worker_) {
        retired_.push_back(std::move(*worker_));
        worker_.reset();
    }
    // From the worker's own handler only threads that have already ended can
    // be joined: the others may be waiting for the mutex it holds.
    const bool firing = on_firing_thread();
    return platform::takeRetiredThreads(retired_, [firing](const Worker& w) { return !firing || w.done->load(); });
}

void Timer::join_all(ThreadList& threads) { platform::joinThreads(threads); }

void Timer::arm_locked(int ms)
{
    const Clock::duration half = std::chrono::milliseconds(ms / 2);
    const Clock::time_point halfTime = Clock::now() + half;
    std::weak_ptr<Timer> owner = weak_from_this();
    const bool shared = !owner.expired();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto worker = std::make_unique<Worker>();
    worker->done = done;
    worker->thread =
        std::thread(&Timer::run, this, std::move(owner), shared, generation_, halfTime, half, std::move(done));
    worker_ = std::move(worker);
    half_time_ = halfTime;
}

bool Timer::stop()
{
    if (on_firing_thread()) {
        // The worker's frame holds the mutex.
        ThreadList ended = cancel_locked();
        join_all(ended);
        return true;
    }
    ThreadList threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!worker_ && retired_.empty())
            return true;
        threads = cancel_locked();
    }
    cv_.notify_all();
    join_all(threads);
    return true;
}

bool Timer::start(int ms) { return restart(ms, false); }

bool Timer::start_if_inactive(int ms) { return restart(ms, true); }

bool Timer::restart(int ms, bool onlyIfInactive)
{
    // Inactive: no period running, or past the first half of it. (The mutex is
    // held: by this call, or by the worker whose handler calls it.)
    auto active = [this] { return worker_ && Clock::now() < half_time_; };
    if (on_firing_thread()) {
        if (onlyIfInactive && active())
            return false;
        ThreadList ended = cancel_locked();
        join_all(ended);
        arm_locked(ms);
        return true;
    }
    ThreadList threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (onlyIfInactive && active())
            return false;
        threads = cancel_locked();
        try {
            arm_locked(ms);
        } catch (...) {
            cv_.notify_all();
            join_all(threads);
            throw;
        }
    }
    cv_.notify_all();
    join_all(threads);
    return true;
}

void Timer::run(Timer* self, std::weak_ptr<Timer> owner, bool shared, std::uint64_t generation,
                Clock::time_point halfTime, Clock::duration half, std::shared_ptr<std::atomic<bool>> done)
{
    {
        // Released after the mutex: when it is the last reference, the timer is
        // destroyed here, on its own thread.
        std::shared_ptr<Timer> keep;
        std::unique_lock<std::mutex> lock(self->mutex_);
        auto wait_until = [&](Clock::time_point deadline) {
            while (Clock::now() < deadline) {
                if (self->generation_ != generation)
                    return false;
                self->cv_.wait_until(lock, deadline);
            }
            return self->generation_ == generation;
        };
        if (wait_until(halfTime)) {
            if (wait_until(halfTime + half) && (!shared || (keep = owner.lock()))) {
                const int id = self->timer_id_;
                self->firing_thread_.store(std::this_thread::get_id());
                self->produce([id](ITimer::TimerEvent* s) { s->onTimerEvent(id); }, "Timer::TimerEvent::onTimerEvent");
                self->firing_thread_.store(std::thread::id());
            }
        }
        lock.unlock();
    }
    done->store(true);
}

}  // namespace devio
