#pragma once
// A hardware bus for device-manager tests, and FakePlatform, which registers
// a factory of such buses as the platform bus while it lives.
//
// plug, unplug and power_change produce their PlugUnplug event on the calling
// thread, so a test chooses the thread by calling them from it. devices()
// can be made to fail (an empty list with a chosen last error) a number of
// times, and so can the PlugUnplug subscription.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BusFactory.h"
#include "ErrorCode.h"
#include "IHardwareBus.h"
#include "Producer.h"
#include "sim/bus/FakeHardwareDevice.h"

namespace sim {

class FakeBus : public devio::IHardwareBus,
                public devio::Producer<devio::IHardwareBus::PlugUnplug>,
                public std::enable_shared_from_this<FakeBus> {
public:
    FakeBus() = default;

    // Adds a device to the bus (a FakeHardwareDevice learns its bus) and,
    // when `announce`, produces onPlug for it.
    void plug(std::shared_ptr<devio::IHardwareDevice> device, bool announce = true);
    // Makes a FakeHardwareDevice, plugs it and returns it.
    std::shared_ptr<FakeHardwareDevice> plug(FakeDeviceInfo info, bool announce = true);
    // Removes the device (if present) and, when `announce`, produces onUnplug.
    void unplug(const std::shared_ptr<devio::IHardwareDevice>& device, bool announce = true);
    // Produces onUnplug for a device without taking it off the list.
    void announce_unplug(const std::shared_ptr<devio::IHardwareDevice>& device);
    void power_change(bool standBy);

    // The next `times` calls of devices() return an empty list with last error `code`.
    void fail_devices(int times, devio::ErrorCode code = devio::ErrGeneric);
    // The next `times` PlugUnplug subscriptions are refused with last error `code`.
    void fail_subscribe(int times, devio::ErrorCode code = devio::ErrGeneric);
    void set_reports_pieces(bool pieces);
    // The radios hides_pairing() lists (a bus with any gets the pairing filter).
    void set_hides_pairing(std::vector<std::shared_ptr<devio::IBluetoothBus>> radios);
    void set_secondary_busses(std::vector<std::shared_ptr<devio::IHardwareBus>> busses);

    // What the host did
    int devices_calls() const;
    int refresh_calls() const;
    std::vector<std::string> persistent_data_directories() const;
    std::vector<std::shared_ptr<devio::IHardwareDevice>> present() const;

    // devio::IHardwareBus
    std::vector<std::shared_ptr<devio::IHardwareDevice>> devices() override;
    std::vector<std::shared_ptr<devio::IBluetoothBus>> hides_pairing() override;
    void persistent_data_directory(std::string folder) override;
    bool reports_pieces() override;
    std::vector<std::shared_ptr<devio::IHardwareBus>> secondary_busses() override;
    void refresh() override;

protected:
    bool on_subscribe(devio::IHardwareBus::PlugUnplug* subscriber) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<devio::IHardwareDevice>> devices_;
    std::vector<std::shared_ptr<devio::IBluetoothBus>> radios_;
    std::vector<std::shared_ptr<devio::IHardwareBus>> secondary_;
    std::vector<std::string> folders_;
    bool pieces_ = false;
    int failDevices_ = 0;
    devio::ErrorCode failDevicesCode_ = 0;
    int failSubscribe_ = 0;
    devio::ErrorCode failSubscribeCode_ = 0;
    int devicesCalls_ = 0;
    int refreshCalls_ = 0;
};

// Registers the platform bus factory while it lives (and puts the previous
// one back afterwards, so nested registrations end in reverse order). Every bus the manager asks for is a new FakeBus,
// handed to `populate` before the manager sees it, as a restarted platform
// bus would list the devices present with new objects.
class FakePlatform {
public:
    using Populate = std::function<void(FakeBus& bus, int index)>;

    explicit FakePlatform(Populate populate = nullptr);
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // Every bus made so far, oldest first, and the latest one (null before the first).
    std::vector<std::shared_ptr<FakeBus>> busses() const;
    std::shared_ptr<FakeBus> bus() const;

private:
    struct State {
        std::mutex mutex;
        Populate populate;
        std::vector<std::shared_ptr<FakeBus>> busses;
    };
    std::shared_ptr<State> state_;
    devio::PlatformBusFactory previous_;
};

// Installs an empty platform bus factory for its life (the manager then runs
// with no platform bus) and puts the previous one back afterwards.
class NoPlatformBus {
public:
    NoPlatformBus() : previous_(devio::setPlatformBusFactory(nullptr)) {}
    ~NoPlatformBus() { devio::setPlatformBusFactory(std::move(previous_)); }
    NoPlatformBus(const NoPlatformBus&) = delete;
    NoPlatformBus& operator=(const NoPlatformBus&) = delete;

private:
    devio::PlatformBusFactory previous_;
};

}  // namespace sim
