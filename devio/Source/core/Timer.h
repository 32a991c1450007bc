#pragma once
// The library's one-shot timer: each start arms it once, on a thread of its
// own, and when the time has passed it produces onTimerEvent(timerId).
//
// Make it with std::make_shared<Timer>(id). start, stop and start_if_inactive
// may be called from any thread. An immediate subscriber runs on the timer's
// thread and may stop or restart the timer or drop the last reference to it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ITimer.h"
#include "Producer.h"

namespace devio {

class Timer : public ITimer, public Producer<ITimer::TimerEvent>, public std::enable_shared_from_this<Timer> {
public:
    explicit Timer(int timerId);
    ~Timer() override;

    bool start_if_inactive(int ms) override;
    bool start(int ms) override;
    bool stop() override;

    int timer_id() const { return timer_id_; }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last action
    };
    using ThreadList = std::vector<Worker>;

    using Clock = std::chrono::steady_clock;
    static void run(Timer* self, std::weak_ptr<Timer> owner, bool shared, std::uint64_t generation,
                    Clock::time_point halfTime, Clock::duration half, std::shared_ptr<std::atomic<bool>> done);
    bool restart(int ms, bool onlyIfInactive);
    bool on_firing_thread() const;
    // With the timer mutex held: cancels the running period and hands back the
    // threads the caller must join (never the calling thread itself).
    ThreadList cancel_locked();
    void arm_locked(int ms);
    static void join_all(ThreadList& threads);

    std::unique_ptr<Worker> worker_;
    ThreadList retired_;            // ended or cancelled workers not joined yet
    std::uint64_t generation_ = 0;  // bumped by every start and stop: older workers are cancelled
    std::condition_variable cv_;
    std::mutex mutex_;
    const int timer_id_;
    // When the running period passes its first half (guarded by mutex_): the
    // period counts from the start, however late its thread first runs.
    Clock::time_point half_time_{};
    std::atomic<std::thread::id> firing_thread_{};
};

}  // namespace devio
