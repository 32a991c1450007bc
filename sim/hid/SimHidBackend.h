#pragma once
// The simulated HID stack: a world of simulated devices behind the HID
// stand-in's backend interface. Devices can be plugged and unplugged at any
// time, from any thread (also from inside a model's answer). Each device is one
// HID interface with its properties and collections, hosting a transport-free
// report model (sim::ReportModel, e.g. sim::HidppDevice): an output report written by the host is handed to
// the model on the device's own thread, never inside the write, and the
// model's answers arrive after the device's latency plus their own delay.
// Reports keep the order the model made them in, as over one pipe: only their
// own delays let one pass another. A write's answers take their place when the
// model hands them over (sim::ReportModel::answerOutputReport).
//
//     auto world = std::make_shared<sim::hid::SimHidBackend>();
//     platform::hid::SetBackend(world);
//     auto mouse = std::make_shared<sim::HidppDevice>();
//     uint64_t id = world->plug(sim::hid::SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), mouse);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/Backend.h"
#include "platform/hid/RegistryPath.h"
#include "sim/models/HidppDevice.h"
#include "sim/models/ReportModel.h"

namespace sim::hid {

constexpr uint32_t kHidppUsagePage = 0xFF00;
constexpr uint32_t kShortCollection = 1;     // report 0x10, 7 bytes
constexpr uint32_t kLongCollection = 2;      // report 0x11, 20 bytes
constexpr uint32_t kVeryLongCollection = 4;  // report 0x12, 64 bytes

struct SimDeviceSpec {
    uint32_t vendorId = 0x2F5A;
    uint32_t productId = 0;
    uint32_t versionNumber = 0x0100;
    std::string product;  // a receiver is "USB Receiver"
    std::string manufacturer = "Korvaine";
    std::string serialNumber;
    std::string transport = "USB";                // empty: the device has no transport property
    uint32_t locationId = 0;                      // 0: the world picks a free root port
    std::vector<platform::hid::UsbHop> upstream;  // hubs between the root and this device
    unsigned interfaceNumber = 2;
    std::vector<platform::hid::Collection> collections;
    uint32_t maxInputReportSize = 0;   // 0: the largest HID++ report of the collections
    uint32_t maxOutputReportSize = 0;  // 0: the same
    uint32_t maxFeatureReportSize = 0;
    std::map<std::string, std::string> extraStrings;

    // A device with the HID++ collections asked for on page 0xFF00.
    static SimDeviceSpec hidpp(uint32_t productId, std::string product, bool shortReports = true,
                               bool longReports = true, bool veryLongReports = false);
};

// Transport faults of one device (the model has its own, per request).
struct TransportFaults {
    std::chrono::milliseconds latency{0};  // added to every answer and injected report
    int failWrites = 0;                    // this many next writes fail (-1: all)
    int writeErrno = 5;                    // with this errno value (EIO)
    int dropInput = 0;                     // this many next input reports are lost (-1: all)
    int unplugAfterWrites = -1;            // unplug once this many more writes were accepted
    int failOpens = 0;                     // this many next opens fail (-1: all)
    int openErrno = 13;                    // with this errno value (EACCES; EBUSY is 16)
    // Called with each write on the writer's thread before the device takes
    // it (no lock of the device held): a write that takes its time, e.g. one
    // held until a test lets it go.
    std::function<void(const std::vector<uint8_t>&)> beforeWrite;
    // Called with each write on the device's thread once the model has
    // answered it, before the device's thread goes on (no lock of the device
    // held): what the device does on another thread meanwhile, e.g. a paired
    // device leaving just after the receiver made its answer.
    std::function<void(const std::vector<uint8_t>&)> afterAnswer;
};

// The name of each device's own thread (as the system lists it): it stands
// for the device and the kernel below the host.
constexpr const char* kDeviceThreadName = "sim-hid-device";

class SimHidBackend final : public platform::hid::IBackend {
public:
    SimHidBackend();
    ~SimHidBackend() override;

    // Plugs a device in (with its transport faults from the start); returns its
    // node ID, or 0 when its registry path is already taken by a plugged device.
    uint64_t plug(SimDeviceSpec spec, std::shared_ptr<sim::ReportModel> model, TransportFaults faults = {});
    // Unplugs it: open sessions hear of the removal, writes fail with ENODEV,
    // answers not yet delivered are lost. False when it is not plugged.
    bool unplug(uint64_t id);
    bool plugged(uint64_t id) const;
    // An unsolicited input report, delivered after the latency plus `delay`.
    void inject(uint64_t id, std::vector<uint8_t> report, std::chrono::milliseconds delay = {});
    void setFaults(uint64_t id, TransportFaults faults);
    // Output reports the device received (after transport faults), in order.
    std::vector<std::vector<uint8_t>> written(uint64_t id) const;
    // Forgets the output reports the device received so far: a device that
    // stays plugged for a long run (a fuzz target's) keeps every one otherwise.
    void clearWritten(uint64_t id);
    size_t openSessions(uint64_t id) const;
    std::optional<platform::hid::DeviceNode> node(uint64_t id) const;
    // Runs `step` once, in the next enumerate() after the list is taken and
    // before it is returned (no lock of the stack held): devices that come
    // and go while a host lists them.
    void duringNextEnumeration(std::function<void()> step);

    // IBackend
    std::vector<platform::hid::DeviceNode> enumerate() override;
    uint64_t subscribe(platform::hid::HotplugListener listener) override;
    void unsubscribe(uint64_t token) override;
    std::unique_ptr<platform::hid::IBackendSession> open(uint64_t id, platform::hid::InputHandler onInput,
                                                         platform::hid::RemovalHandler onRemoved, int& error) override;

    struct Device;

private:
    std::shared_ptr<Device> find(uint64_t id) const;
    void joinRetired();

    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Device>> devices_;
    std::vector<std::thread> retired_;  // workers of devices unplugged from their own thread
    uint64_t nextId_ = 1;
    std::function<void()> duringEnumeration_;
    platform::hid::HotplugListeners listeners_;
};

}  // namespace sim::hid
