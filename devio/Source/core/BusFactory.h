#pragma once
// Construction seams of the device manager. The manager makes its platform
// bus, the receiver bus of an admitted receiver and the two bus filters by
// name; the classes that implement them live in other layers (the hardware
// layer, the receiver and pairing buses) and register themselves here, and
// tests register doubles. An empty factory means "not present":
//   - no platform bus: the manager runs with no bus at all;
//   - no combining or pairing filter: the bus is used unwrapped;
//   - no receiver bus: a receiver becomes a plain device.
// The timer factory makes every devio::ITimer of the manager and of the
// devices; its default makes a devio::Timer.
#include <functional>
#include <memory>

namespace devio {

class IDevice;
class IDeviceManager;
class IHardwareBus;
class IHardwareDevice;
class ITimer;

using PlatformBusFactory = std::function<std::shared_ptr<IHardwareBus>(const std::shared_ptr<IDeviceManager>&)>;
using FilterBusFactory = std::function<std::shared_ptr<IHardwareBus>(const std::shared_ptr<IDeviceManager>&,
                                                                     const std::shared_ptr<IHardwareBus>& inner)>;
// The result must also be an IHardwareBus (reached by a cross cast).
using ReceiverBusFactory = std::function<std::shared_ptr<IDevice>(
    const std::shared_ptr<IDeviceManager>&, const std::shared_ptr<IHardwareDevice>&, int protocol, int slots)>;
using TimerFactory = std::function<std::shared_ptr<ITimer>(int timerId)>;

// Each setter installs a factory and returns the one it replaces, so that a
// caller can put the previous one back. Safe to call from static
// initialisers and from any thread.
PlatformBusFactory setPlatformBusFactory(PlatformBusFactory factory);
FilterBusFactory setCombinerBusFactory(FilterBusFactory factory);
FilterBusFactory setPairingBusFactory(FilterBusFactory factory);
ReceiverBusFactory setReceiverBusFactory(ReceiverBusFactory factory);
TimerFactory setTimerFactory(TimerFactory factory);

// The makers the library calls. Each returns an empty pointer when no
// factory is registered (makeTimer: a devio::Timer).
std::shared_ptr<IHardwareBus> makePlatformBus(const std::shared_ptr<IDeviceManager>& manager);
std::shared_ptr<IHardwareBus> makeCombinerBus(const std::shared_ptr<IDeviceManager>& manager,
                                              const std::shared_ptr<IHardwareBus>& inner);
std::shared_ptr<IHardwareBus> makePairingBus(const std::shared_ptr<IDeviceManager>& manager,
                                             const std::shared_ptr<IHardwareBus>& inner);
std::shared_ptr<IDevice> makeReceiverBus(const std::shared_ptr<IDeviceManager>& manager,
                                         const std::shared_ptr<IHardwareDevice>& hardwareDevice, int protocol,
                                         int slots);
std::shared_ptr<ITimer> makeTimer(int timerId);

}  // namespace devio
