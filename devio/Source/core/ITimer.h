#pragma once
// One-shot timers identified by number.
namespace devio {

class ITimer {
public:
    class TimerEvent {
    public:
        using Source = ITimer;
        virtual ~TimerEvent() = default;
        virtual void onTimerEvent(int timerId) { (void)timerId; }
    };

    virtual ~ITimer() {}

    // Leaves a timer in the first half of its period alone (false); otherwise start(ms).
    virtual bool start_if_inactive(int ms) = 0;
    // Cancels any running period and arms the timer for ms milliseconds.
    virtual bool start(int ms) = 0;
    // Cancels the running period; no event comes from it after this returns.
    virtual bool stop() = 0;
};

}  // namespace devio
