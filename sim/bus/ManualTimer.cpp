/*
 * Timers that only record their starts and that fire only when fire() is called; all their state
 * sits behind one mutex. ManualTimers installs a timer factory holding a weak pointer to its
 * State. Timers made after the collection is gone are still returned, just not recorded.
 */
#include "sim/bus/ManualTimer.h"

#include <utility>

namespace sim {

bool ManualTimer::start_if_inactive(int ms)
{
    {
        // The lock is dropped before start() takes it again, since a std::mutex cannot be locked
        // twice by one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_)
            return false;
    }
    return start(ms);
}

bool ManualTimer::start(int ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Starting an armed timer keeps it armed and still records the period.
    armed_ = true;
    starts_.push_back(ms);
    return true;
}

bool ManualTimer::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    return true;
}

bool ManualTimer::fire()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!armed_)
            return false;
        // The timer is disarmed before producing, so a listener that restarts it in onTimerEvent
        // leaves it armed.
        armed_ = false;
    }
    const int id = id_;
    produce([id](devio::ITimer::TimerEvent* s) { s->onTimerEvent(id); }, "Timer::TimerEvent::onTimerEvent");
    return true;
}

bool ManualTimer::armed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_;
}

std::vector<int> ManualTimer::starts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

ManualTimers::ManualTimers() : state_(std::make_shared<State>())
{
    std::weak_ptr<State> weak = state_;
    previous_ = devio::setTimerFactory([weak](int timerId) -> std::shared_ptr<devio::ITimer> {
        auto timer = std::make_shared<ManualTimer>(timerId);
        if (auto state = weak.lock()) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->timers.push_back(timer);
        }
        return timer;
    });
}

ManualTimers::~ManualTimers() { devio::setTimerFactory(std::move(previous_)); }

std::vector<std::shared_ptr<ManualTimer>> ManualTimers::all() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->timers;
}

std::shared_ptr<ManualTimer> ManualTimers::with_id(int timerId, std::size_t skip) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& timer : state_->timers) {
        // skip counts matches down: with_id(3, 1) passes over the first timer numbered 3 and
        // returns the second.
        if (timer->id() == timerId && skip-- == 0)
            return timer;
    }
    return nullptr;
}

}  // namespace sim
