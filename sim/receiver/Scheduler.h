#pragma once
// Runs callables on a thread of its own, each after its delay. A cancelled
// job that has not started never runs; the destructor drops the jobs still
// waiting and joins the thread. Jobs run one at a time, in due order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "sim/DeviceTiming.h"

namespace sim {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Returns the job's number (never 0).
    std::uint64_t post(std::chrono::milliseconds delay, std::function<void()> job);
    void cancel(std::uint64_t job);
    // Waits until no job is due or running (jobs due later stay).
    void drain();

private:
    void run();

    std::mutex mutex_;
    DeviceCondition cv_;
    std::multimap<Clock::time_point, std::pair<std::uint64_t, std::function<void()>>> jobs_;
    std::uint64_t next_ = 1;
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sim
