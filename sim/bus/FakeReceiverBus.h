#pragma once
// A stand-in for the receiver bus: a devio::Device for the receiver itself
// that is also a hardware bus of the devices paired with it (bus type 1).
// devices() can be made to fail (the receiver is "not ready yet"), so that
// the device manager's retries can be followed. FakeReceivers registers the
// receiver-bus factory while it lives and keeps every bus it made.
// Registrations nest: end them in reverse order (reset the old one before
// making a replacement).
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "BusFactory.h"
#include "Device.h"
#include "ErrorCode.h"
#include "IHardwareBus.h"
#include "Producer.h"
#include "sim/bus/FakeHardwareDevice.h"

namespace sim {

class FakeReceiverBus : public devio::Device,
                        public devio::IHardwareBus,
                        public devio::Producer<devio::IHardwareBus::PlugUnplug> {
public:
    static std::shared_ptr<FakeReceiverBus> create(const std::shared_ptr<devio::IDeviceManager>& manager,
                                                   const std::shared_ptr<devio::IHardwareDevice>& receiver,
                                                   int protocol, int slots);

    int protocol() const { return protocol_; }
    int slots() const { return slots_; }

    // Pairs a device in `slot` (0-based): a bus-type-1 hardware device on this
    // bus, announced with onPlug when `announce`.
    std::shared_ptr<FakeHardwareDevice> pair(int slot, int pid, bool announce = true);
    void unpair(const std::shared_ptr<devio::IHardwareDevice>& device);
    // The next `times` calls of devices() (every call when `times` is
    // negative) return an empty list with last error `code`.
    void fail_devices(int times, devio::ErrorCode code = devio::NoResponse);
    int devices_calls() const;

    // devio::IHardwareBus
    std::vector<std::shared_ptr<devio::IHardwareDevice>> devices() override;

    // Both bases have a handle(); the receiver answers with none.
    void* handle() override { return nullptr; }

    FakeReceiverBus(const std::shared_ptr<devio::IDeviceManager>& manager,
                    const std::shared_ptr<devio::IHardwareDevice>& receiver, int protocol, int slots);

private:
    const int protocol_;
    const int slots_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<devio::IHardwareDevice>> paired_;
    int failDevices_ = 0;
    devio::ErrorCode failCode_ = 0;
    int devicesCalls_ = 0;
};

class FakeReceivers {
public:
    // `setup` runs on every new receiver bus before the manager sees it.
    using Setup = std::function<void(FakeReceiverBus& bus)>;

    explicit FakeReceivers(Setup setup = nullptr);
    ~FakeReceivers();
    FakeReceivers(const FakeReceivers&) = delete;
    FakeReceivers& operator=(const FakeReceivers&) = delete;

    std::vector<std::shared_ptr<FakeReceiverBus>> made() const;

private:
    struct State {
        std::mutex mutex;
        Setup setup;
        std::vector<std::weak_ptr<FakeReceiverBus>> made;
    };
    std::shared_ptr<State> state_;
    devio::ReceiverBusFactory previous_;
};

}  // namespace sim
