#pragma once
// A hardware device for bus tests: a path, a product ID and a bus type, with
// an open that can be made to fail and counters of what the host did. It has
// no model behind it and answers nothing (writes fail with error 5); a test
// that needs a device that talks plugs a sim::SimHardwareDevice instead.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
                           public std::enable_shared_from_this<FakeHardwareDevice> {
public:
    static std::shared_ptr<FakeHardwareDevice> create(FakeDeviceInfo info);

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

private:
    explicit FakeHardwareDevice(FakeDeviceInfo info) : info_(std::move(info)) {}

    const FakeDeviceInfo info_;
    std::mutex busMutex_;
    std::weak_ptr<devio::IHardwareBus> bus_;
    std::atomic<bool> openFails_{false};
    std::atomic<bool> open_{false};
    std::atomic<int> opens_{0};
    std::atomic<int> closes_{0};
};

}  // namespace sim
