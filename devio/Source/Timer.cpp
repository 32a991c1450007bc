/*
 * Runs a one-shot delay on its own thread for each arming and, when it expires, produces a timer
 * event carrying timer_id_ to subscribers. Each worker captures the generation_ current when it
 * was armed; stop, start and the destructor bump generation_ and notify cv_, so a waiting worker
 * sees the change and returns without firing. Replaced workers move to retired_ and are joined
 * only after mutex_ is released, because a worker needs that mutex to notice it was cancelled. The
 * worker keeps mutex_ while the handler runs, so calls made from the handler are recognised
 * through firing_thread_ and skip locking and joining.
 */
#include "Timer.h"

#include <chrono>
#include <utility>

namespace devio {

Timer::Timer(int timerId) : timer_id_(timerId) {}

Timer::~Timer()
{
    // Threads are gathered under the lock but joined after it is released, since each worker must
    // reacquire mutex_ to see the new generation and exit.
    ThreadList threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Any worker still waiting now finds its captured generation stale and returns without
        // producing an event.
        ++generation_;
        if (worker_)
            threads.push_back(std::move(worker_));
        for (auto& t : retired_)
            threads.push_back(std::move(t));
        retired_.clear();
    }
    cv_.notify_all();
    // The last reference may be dropped by the worker itself once its event is
    // out: that thread cannot join itself and ends right after this.
    for (auto& t : threads) {
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }
}

// firing_thread_ holds a worker's id only while that worker is inside produce, so this is true
// only for code running in the timer handler.
bool Timer::on_firing_thread() const { return firing_thread_.load() == std::this_thread::get_id(); }

Timer::ThreadList Timer::cancel_locked()
{
    // Bumping first means every worker armed earlier stops at its next check, whether or not it is
    // joined here.
    ++generation_;
    if (worker_)
        retired_.push_back(std::move(worker_));
    ThreadList joinable;
    // From the worker's own handler nothing can be joined: the worker holds the
    // timer mutex, and other workers wait for it.
    if (on_firing_thread())
        return joinable;
    // The calling thread's own entry stays in retired_ because a thread cannot join itself; the
    // destructor detaches it later.
    for (auto it = retired_.begin(); it != retired_.end();) {
        if ((*it)->get_id() != std::this_thread::get_id()) {
            joinable.push_back(std::move(*it));
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
    return joinable;
}

void Timer::join_all(ThreadList& threads)
{
    for (auto& t : threads)
        t->join();
    threads.clear();
}

void Timer::arm_locked(int ms)
{
    // A fresh arming counts as active until its midpoint; start_if_inactive reads this flag.
    half_time_.store(false);
    std::weak_ptr<Timer> owner = weak_from_this();
    // Only a timer owned by a shared_ptr when armed makes the worker lock owner before firing, so
    // such a timer stays alive through its own event.
    const bool shared = !owner.expired();
    worker_ = std::make_unique<std::thread>(&Timer::run, this, std::move(owner), shared, generation_, ms);
}

bool Timer::stop()
{
    ThreadList threads;
    // Here this thread's run frame already holds mutex_, so taking it again would deadlock; the
    // cancelled worker is left in retired_ for a later call or the destructor.
    if (on_firing_thread()) {
        cancel_locked();  // the worker's frame holds the mutex
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With nothing armed or retired the generation is left unchanged.
        if (!worker_ && retired_.empty())
            return true;
        threads = cancel_locked();
    }
    // Notifying after the lock is released lets woken workers take mutex_ at once and leave.
    cv_.notify_all();
    join_all(threads);
    return true;
}

bool Timer::start(int ms)
{
    if (on_firing_thread()) {
        cancel_locked();
        arm_locked(ms);
        return true;
    }
    ThreadList threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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

bool Timer::start_if_inactive(int ms)
{
    if (on_firing_thread()) {
        // A timer past half its delay counts as inactive and is rearmed: with ms 1000, a call at
        // 300 ms returns false, a call at 600 ms restarts it.
        if (worker_ && !half_time_.load())
            return false;
        cancel_locked();
        arm_locked(ms);
        return true;
    }
    ThreadList threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (worker_ && !half_time_.load())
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

void Timer::run(Timer* self, std::weak_ptr<Timer> owner, bool shared, std::uint64_t generation, int ms)
{
    using clock = std::chrono::steady_clock;
    // Released after the mutex: when it is the last reference, the timer is
    // destroyed here, on its own thread.
    std::shared_ptr<Timer> keep;
    {
        std::unique_lock<std::mutex> lock(self->mutex_);
        // Integer halving: ms 1001 gives two waits of 500 ms, and ms 1 gives two zero waits, so
        // the event fires without delay.
        const auto half = std::chrono::milliseconds(ms / 2);
        // The loop absorbs spurious wakeups and notifications meant for other arming; it reports
        // false as soon as generation_ differs from the captured one.
        auto wait_until = [&](clock::time_point deadline) {
            while (clock::now() < deadline) {
                if (self->generation_ != generation)
                    return false;
                self->cv_.wait_until(lock, deadline);
            }
            return self->generation_ == generation;
        };
        if (!wait_until(clock::now() + half))
            return;
        // Stored while mutex_ is held, so start_if_inactive under the same lock sees a consistent
        // value.
        self->half_time_.store(true);
        if (!wait_until(clock::now() + half))
            return;
        if (shared) {
            keep = owner.lock();
            if (!keep)
                return;  // being destroyed: its destructor joins this thread
        }
        const int id = self->timer_id_;
        // Lets stop and start called from inside the handler know they run under this frame's
        // lock.
        self->firing_thread_.store(std::this_thread::get_id());
        self->produce([id](ITimer::TimerEvent* s) { s->onTimerEvent(id); }, "Timer::TimerEvent::onTimerEvent");
        self->firing_thread_.store(std::thread::id());
    }
}

}  // namespace devio
