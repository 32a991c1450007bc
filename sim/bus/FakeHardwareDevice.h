#pragma once
// A hardware device for bus tests: a path, a product ID and a bus type, with
// an open that can be made to fail and counters of what the host did. On its
// own it answers nothing; attached to another hardware device (the adapter
// of a simulated HID++ device) it forwards writes there and passes that
// device's input reports and connection changes on as its own, so a real
// devio::Device over it talks to the model.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "Producer.h"

namespace sim {

struct FakeDeviceInfo {
    std::string path;
    int pid = 0;
    devio::BusType busType = devio::BusTypeUsb;
    std::string name = "Fake Device";
    int busPort = 0;
};

class FakeHardwareDevice : public devio::IHardwareDevice,
                           public devio::Producer<devio::IHardwareDevice::Read>,
                           public devio::Producer<devio::IHardwareDevice::Write>,
                           public devio::Producer<devio::IHardwareDevice::Connect>,
                           public devio::Subscriber<devio::IHardwareDevice::Read>,
                           public devio::Subscriber<devio::IHardwareDevice::Write>,
                           public devio::Subscriber<devio::IHardwareDevice::Connect>,
                           public std::enable_shared_from_this<FakeHardwareDevice> {
public:
    // `inner`: the device that really talks (may be null).
    static std::shared_ptr<FakeHardwareDevice> create(FakeDeviceInfo info,
                                                      std::shared_ptr<devio::IHardwareDevice> inner = nullptr);
    ~FakeHardwareDevice() override;

    // devio::IHardwareDevice
    bool connected() override;
    bool open() override;
    void close() override;
    bool write(std::vector<devio::Byte> report, bool awaitReply) override;
    std::weak_ptr<devio::IHardwareBus> bus() override;
    std::string path() override { return info_.path; }
    int pid() override { return info_.pid; }
    std::string name() override { return info_.name; }
    std::uint32_t activity() override { return 0; }
    devio::BusType bus_type() override { return info_.busType; }
    int bus_port() override { return info_.busPort; }

    // Test controls
    void set_bus(std::weak_ptr<devio::IHardwareBus> bus);
    void set_open_fails(bool fails) { openFails_ = fails; }
    int opens() const { return opens_; }
    int closes() const { return closes_; }
    bool is_open() const { return open_; }
    std::shared_ptr<devio::IHardwareDevice> inner() const { return inner_; }

private:
    FakeHardwareDevice(FakeDeviceInfo info, std::shared_ptr<devio::IHardwareDevice> inner);
    void attach();

    // Relays from the inner device
    void onRead(std::vector<devio::Byte> report, bool flag, unsigned int a, unsigned int b) override;
    void onWrite(std::vector<devio::Byte> report, devio::ErrorCode code, unsigned int n) override;
    void onConnect(std::shared_ptr<devio::IHardwareDevice>) override;
    void onDisconnect(std::shared_ptr<devio::IHardwareDevice>) override;

    const FakeDeviceInfo info_;
    const std::shared_ptr<devio::IHardwareDevice> inner_;
    std::mutex busMutex_;
    std::weak_ptr<devio::IHardwareBus> bus_;
    std::atomic<bool> openFails_{false};
    std::atomic<bool> open_{false};
    std::atomic<int> opens_{0};
    std::atomic<int> closes_{0};
};

}  // namespace sim
