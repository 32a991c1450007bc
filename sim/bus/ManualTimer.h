#pragma once
// A devio::ITimer that never fires by itself: a test fires it by hand. Every
// start is recorded, so a test can check a whole schedule without waiting
// for it. ManualTimers installs the library's timer factory while it lives,
// so that the device manager and the devices make manual timers.
#include <memory>
#include <mutex>
#include <vector>

#include "BusFactory.h"
#include "ITimer.h"
#include "Producer.h"

namespace sim {

class ManualTimer : public devio::ITimer,
                    public devio::Producer<devio::ITimer::TimerEvent>,
                    public std::enable_shared_from_this<ManualTimer> {
public:
    explicit ManualTimer(int timerId) : id_(timerId) {}

    // Armed timers stay alone (false); others start.
    bool start_if_inactive(int ms) override;
    bool start(int ms) override;
    bool stop() override;

    // Produces the event of an armed timer on the calling thread and disarms
    // it; false (nothing produced) when the timer is not armed.
    bool fire();

    int id() const { return id_; }
    bool armed() const;
    // The periods of every start, oldest first.
    std::vector<int> starts() const;

private:
    const int id_;
    mutable std::mutex mutex_;
    bool armed_ = false;
    std::vector<int> starts_;
};

class ManualTimers {
public:
    ManualTimers();
    ~ManualTimers();
    ManualTimers(const ManualTimers&) = delete;
    ManualTimers& operator=(const ManualTimers&) = delete;

    // Every timer made while this object lives, oldest first.
    std::vector<std::shared_ptr<ManualTimer>> all() const;
    // The oldest timer with this number made after `skip` others with it, or null.
    std::shared_ptr<ManualTimer> with_id(int timerId, std::size_t skip = 0) const;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::shared_ptr<ManualTimer>> timers;
    };
    std::shared_ptr<State> state_;
    devio::TimerFactory previous_;
};

}  // namespace sim
