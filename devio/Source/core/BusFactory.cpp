/*
 * Keeps one process-wide set of construction functions behind a mutex. The set functions swap a
 * new one in and hand back the old one, and the make functions copy the current one out under the
 * lock and call it after the lock is released. An empty function makes its maker return a null
 * pointer, except makeTimer, which then makes a plain Timer.
 */
#include "BusFactory.h"

#include <mutex>
#include <utility>

#include "Timer.h"

namespace devio {

namespace {

// One mutex guards all five fields. Each field starts as an empty std::function until something
// registers.
struct Factories {
    std::mutex mutex;
    PlatformBusFactory platform;
    FilterBusFactory combiner;
    FilterBusFactory pairing;
    ReceiverBusFactory receiver;
    TimerFactory timer;
};

// Function-local so that registrations from static initialisers of other
// units find it constructed.
Factories& factories()
{
    static Factories instance;
    return instance;
}

// The pointer to member lets one helper serve every field. std::exchange moves the old value out,
// so passing a setter's result back to the same setter restores the earlier state.
template <typename F>
F exchange(F Factories::*member, F factory)
{
    Factories& f = factories();
    std::lock_guard<std::mutex> lock(f.mutex);
    return std::exchange(f.*member, std::move(factory));
}

// Returns a copy, so a set that runs at the same time on another thread cannot change or destroy
// the function a maker is about to call.
template <typename F>
F current(F Factories::*member)
{
    Factories& f = factories();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.*member;
}

}  // namespace

PlatformBusFactory setPlatformBusFactory(PlatformBusFactory factory)
{
    return exchange(&Factories::platform, std::move(factory));
}
FilterBusFactory setCombinerBusFactory(FilterBusFactory factory)
{
    return exchange(&Factories::combiner, std::move(factory));
}
FilterBusFactory setPairingBusFactory(FilterBusFactory factory)
{
    return exchange(&Factories::pairing, std::move(factory));
}
ReceiverBusFactory setReceiverBusFactory(ReceiverBusFactory factory)
{
    return exchange(&Factories::receiver, std::move(factory));
}
TimerFactory setTimerFactory(TimerFactory factory) { return exchange(&Factories::timer, std::move(factory)); }

// The factory is copied out of the lock before it runs: a factory may
// itself register or make things.
std::shared_ptr<IHardwareBus> makePlatformBus(const std::shared_ptr<IDeviceManager>& manager)
{
    auto f = current(&Factories::platform);
    return f ? f(manager) : nullptr;
}
std::shared_ptr<IHardwareBus> makeCombinerBus(const std::shared_ptr<IDeviceManager>& manager,
                                              const std::shared_ptr<IHardwareBus>& inner)
{
    auto f = current(&Factories::combiner);
    return f ? f(manager, inner) : nullptr;
}
std::shared_ptr<IHardwareBus> makePairingBus(const std::shared_ptr<IDeviceManager>& manager,
                                             const std::shared_ptr<IHardwareBus>& inner)
{
    auto f = current(&Factories::pairing);
    return f ? f(manager, inner) : nullptr;
}
std::shared_ptr<IDevice> makeReceiverBus(const std::shared_ptr<IDeviceManager>& manager,
                                         const std::shared_ptr<IHardwareDevice>& hardwareDevice, int protocol,
                                         int slots)
{
    auto f = current(&Factories::receiver);
    return f ? f(manager, hardwareDevice, protocol, slots) : nullptr;
}
std::shared_ptr<ITimer> makeTimer(int timerId)
{
    auto f = current(&Factories::timer);
    if (f) {
        return f(timerId);
    }
    // With no timer factory registered, every timer is still made, unlike the buses, which are
    // simply absent.
    return std::make_shared<Timer>(timerId);
}

}  // namespace devio
