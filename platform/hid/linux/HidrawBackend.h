#pragma once
// Linux hidraw backend of the HID stand-in, over libudev.
//
// Nodes are the devices of udev's "hidraw" subsystem, each one HID interface.
// Its properties come from its HID device (HID_ID, HID_NAME, HID_UNIQ and the
// report descriptor, read as binary) and from the USB interface and the USB
// devices above it; its collections from the top-level application
// collections of its report descriptor. The registry path names every USB
// device on the way ("<product>@<location>") and ends with "Interface@<n>";
// the location is built from the bus and port numbers the way the HID manager
// reports it (bus in the top byte, one port per nibble below), never from the
// hidraw number, which the kernel reuses.
//
// A node without a USB device above it (Bluetooth, I2C, a virtual device) is
// named "<product>@<HID device>/Interface@0" after its HID device's name in
// sysfs ("0005:2F5A:B01A.0003"), which the kernel gives no other device while
// this one is present.
//
// While udev runs (its control socket exists), an enumeration leaves out the
// nodes that udev has not finished (no entry in its database yet): udev's own
// "add" announces them once its rules have set their permissions. Without a
// running udev every node is taken. A node is announced whatever its
// permissions: one the user may not open fails at `open` (EACCES). A node ID
// stands for one hidraw device (its sysfs path) and is never reused: `open`
// checks that the node file still belongs to that device, else ENODEV.
//
// Hot-plug: from the first subscription or open on, a watcher thread follows
// udev's own events, which come after udev's rules have set the node's
// permissions. An arrival may name a node that an enumeration already
// returned (same ID), except that a node whose `open` failed, and which no
// session has open, is announced again by udev's next "add" or "change" for
// it: as a removal of its ID and the arrival of a new ID for the same node
// (udev's rules may have given the access that was missing). A removal
// reaches the listeners and the node's open sessions once, from whichever
// notices it first: the event or an enumeration that no longer finds the
// node. A session reads on a thread of its own, except while its caller holds
// its input: then the thread that polls its readiness descriptor reads.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/hid/Backend.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace platform::hid {

// The name of a session's reader thread (as the system lists it).
constexpr const char* kReaderThreadName = "hidraw-read";

// The largest report a hidraw node carries; report sizes are clamped to it.
constexpr uint32_t kMaxHidrawReportSize = 16384;

struct HidrawSessions;

// Where a running udev keeps its control socket.
constexpr const char* kUdevControl = "/run/udev/control";

class HidrawBackend final : public IBackend {
public:
    // `udevControl`: the control socket whose presence tells that udev runs.
    explicit HidrawBackend(std::string udevControl = kUdevControl);
    ~HidrawBackend() override;
    HidrawBackend(const HidrawBackend&) = delete;
    HidrawBackend& operator=(const HidrawBackend&) = delete;

    std::vector<DeviceNode> enumerate() override;
    uint64_t subscribe(HotplugListener listener) override;
    void unsubscribe(uint64_t token) override;
    std::unique_ptr<IBackendSession> open(uint64_t id, InputHandler onInput, RemovalHandler onRemoved,
                                          int& error) override;

private:
    struct Known {
        std::string syspath;      // of the hidraw device
        std::string devnode;      // "/dev/hidrawN"
        bool openFailed = false;  // since it was announced
    };
    std::optional<DeviceNode> describe(udev_device* hidraw);
    bool known(uint64_t id);
    void forget(const std::string& syspath, uint64_t expected = 0);
    // The ID of the node at `syspath` when udev's event should announce it
    // again (its open failed and no session has it open); then retired.
    uint64_t retireFailed(const std::string& syspath);
    void startWatching();
    void stopWatching();
    void watch();

    const std::string udevControl_;
    std::mutex mutex_;
    std::map<std::string, uint64_t> ids_;  // hidraw sysfs path -> node ID
    std::map<uint64_t, Known> nodes_;
    uint64_t next_ = 1;
    HotplugListeners listeners_;
    std::shared_ptr<HidrawSessions> sessions_;

    std::mutex watchMutex_;
    std::thread watcher_;
    udev* watchUdev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int stop_ = -1;
};

// A session over a descriptor that behaves as a hidraw node (whole reports
// per read and write, hang-up or an error when it goes away), which it takes
// over, e.g. one end of a sequenced-packet socket pair standing for a node in
// a benchmark. It hears of no removal but from the descriptor itself.
std::unique_ptr<IBackendSession> OpenHidrawSession(int node, InputHandler onInput, RemovalHandler onRemoved,
                                                   int& error);

// The top-level application collections of a HID report descriptor.
std::vector<Collection> ParseTopLevelCollections(const uint8_t* descriptor, size_t length);
// The largest input and output report sizes (bytes, report ID included) of
// a report descriptor, at most kMaxHidrawReportSize.
void ParseReportSizes(const uint8_t* descriptor, size_t length, uint32_t& maxInput, uint32_t& maxOutput);
// The location ID of a USB device from its bus number and port path ("2.3").
uint32_t UsbLocationId(unsigned bus, const std::string& devpath);

}  // namespace platform::hid
