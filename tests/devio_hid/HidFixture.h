#pragma once
// Shared pieces of the hardware-layer tests: the simulated HID stack installed
// as the platform's backend, the facade's device manager with the run-loop
// bridge (queued events run when the test turns the main run loop), ways to
// reach MacOSDevice objects (through a bus or straight over a HID handle), and
// recorders of the layer's events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BusFactory.h"
#include "CDevio.h"
#include "Device.h"
#include "DeviceManager.h"
#include "IDeviceManager.h"
#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "MacOS/MacOSBus.h"
#include "MacOS/MacOSDevice.h"
#include "platform/CoreBluetooth/CoreBluetooth.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/IOBluetooth/IOBluetooth.h"
#include "platform/IOKit/IOKitLib.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "platform/IOKit/pwr_mgt.h"
#include "sim/hid/RunLoopBridge.h"
#include "sim/hid/SimHidBackend.h"
#include "xlog.h"

namespace hidtest {

using namespace std::chrono_literals;
using devio::Byte;
using Bytes = std::vector<Byte>;
using platform::hid::Collection;
using sim::hid::SimDeviceSpec;

// Turns the main run loop (the test's thread) until `done` holds or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        platform::RunLoopRunFor(0.002);
    }
    return true;
}

// Turns the main run loop for a while (to let events that must not come show up).
inline void pumpFor(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end)
        platform::RunLoopRunFor(0.002);
}

// Waits without turning the run loop.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Values recorded on any thread.
template <class T>
class Log {
public:
    void add(T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(std::move(value));
    }
    std::vector<T> values() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

// A subscriber of one event of a hardware device or bus that records what
// it hears; it leaves its producer before its log goes.
template <class E>
class Recorder : public devio::Subscriber<E> {
public:
    using Source = typename E::Source;
    ~Recorder() override { detach(); }
    bool attach(std::shared_ptr<Source> source, devio::Delivery delivery = devio::DeliveryImmediate)
    {
        source_ = source;
        return this->subscribe(source, delivery);
    }
    void detach()
    {
        if (auto source = source_.lock())
            this->unsubscribe(source);
        source_.reset();
    }

private:
    std::weak_ptr<Source> source_;
};

struct ReadEvent {
    Bytes report;
    unsigned length;
    std::thread::id thread;
    bool flag;
    unsigned number;
};

class ReadLog : public Recorder<devio::IHardwareDevice::Read> {
public:
    void onRead(std::vector<Byte> report, bool flag, unsigned number, unsigned length) override
    {
        if (handler)
            handler(report);
        log.add({std::move(report), length, std::this_thread::get_id(), flag, number});
    }
    std::function<void(const Bytes&)> handler;  // runs first, on the reading thread
    Log<ReadEvent> log;
};

struct WriteEvent {
    Bytes report;
    devio::ErrorCode error;
    unsigned system;
};

class WriteLog : public Recorder<devio::IHardwareDevice::Write> {
public:
    void onWrite(std::vector<Byte> report, devio::ErrorCode error, unsigned system) override
    {
        log.add({std::move(report), error, system});
    }
    Log<WriteEvent> log;
};

// "connect" or "disconnect".
class ConnectLog : public Recorder<devio::IHardwareDevice::Connect> {
public:
    void onConnect(std::shared_ptr<devio::IHardwareDevice>) override { log.add("connect"); }
    void onDisconnect(std::shared_ptr<devio::IHardwareDevice>) override { log.add("disconnect"); }
    Log<std::string> log;
};

// "+path", "-path", "sleep", "wake".
class PlugLog : public Recorder<devio::IHardwareBus::PlugUnplug> {
public:
    void onPlug(std::shared_ptr<devio::IHardwareDevice> device) override { log.add("+" + device->path()); }
    void onUnplug(std::shared_ptr<devio::IHardwareDevice> device) override { log.add("-" + device->path()); }
    void onPowerChange(bool standBy) override
    {
        if (onPower)
            onPower(standBy);
        log.add(standBy ? "sleep" : "wake");
    }
    std::function<void(bool)> onPower;
    Log<std::string> log;
};

// "+5a20" for an arrival, "-5a20" for a removal; keeps the arrived devices.
class ArrivalLog : public Recorder<devio::IDeviceManager::ArrivalRemoval> {
public:
    void onDeviceArrival(std::shared_ptr<devio::IDevice> device) override
    {
        log.add("+" + hex(device->pid()));
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back(device);
    }
    void onDeviceRemoval(std::shared_ptr<devio::IDevice> device) override { log.add("-" + hex(device->pid())); }
    std::shared_ptr<devio::IDevice> last()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return devices_.empty() ? nullptr : devices_.back();
    }
    void forget()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.clear();
    }
    Log<std::string> log;

private:
    static std::string hex(int pid)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(pid));
        return text;
    }
    std::mutex mutex_;
    std::vector<std::shared_ptr<devio::IDevice>> devices_;
};

// A private folder, removed afterwards.
class TempFolder {
public:
    TempFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devio_hid_XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes a system version file with this "ProductVersion".
inline void writeSystemVersion(const std::string& path, const std::string& version)
{
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "<key>ProductVersion</key><string>"
                        << version << "</string>\n</dict>\n</plist>\n";
}

// The simulated HID stack, the facade's manager and the bridge, per test.
class HidTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        baseline = devio::MacOSDevice::instances();
        world = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(world);
        devio::cdevio.reset();
        manager = devio::cdevio.getimpl();
        ASSERT_TRUE(manager);
        ASSERT_TRUE(bridge.attach());
    }

    void TearDown() override
    {
        if (handles) {
            CFRelease(handles);
            handles = nullptr;
        }
        bridge.detach();
        manager.reset();
        devio::cdevio.reset();
        pumpFor(5ms);
        EXPECT_TRUE(waitUntil([&] { return devio::MacOSDevice::instances() == baseline; }))
            << "MacOSDevice objects left behind";
        platform::hid::SetBackend(nullptr);
        world.reset();
        platform::bluetooth::Reset();
        platform::ble::Reset();
        platform::ble::SetCentralState(CBManagerState::Unsupported);
        platform::power::ClearAllowedPowerChanges();
        devio::MacOSDevice::setRecoveryPeriodMs(devio::MacOSDevice::kDefaultRecoveryPeriodMs);
        devio::MacOSDevice::setDefaultCommandTimeoutMs(devio::MacOSDevice::kCommandTimeoutMs);
        devio::MacOSBus::setSystemVersionPath("");
        devio::Device::set_default_settings(devio::DeviceSettings{});
    }

    // Short timings for the device objects of end-to-end tests.
    static devio::DeviceSettings fastSettings()
    {
        devio::DeviceSettings s;
        s.commandTimeoutMs = 300;
        s.raisedCommandTimeoutMs = 400;
        s.retryCount = 1;
        s.pingBackoffBaseMs = 1;
        s.pingJitterMs = 2;
        s.reconnectSettleMs = 0;
        s.fwCheckDelayMs = 20;
        s.deactivationDelayMs = 20;
        s.cacheWriteDelayMs = 20;
        return s;
    }

    // A bus of the facade's manager, made directly (the manager starts none).
    std::shared_ptr<devio::MacOSBus> makeBus() { return devio::MacOSBus::create(manager); }

    // The MacOSDevice of a bus whose path is `path`.
    static std::shared_ptr<devio::MacOSDevice> deviceWithPath(const std::shared_ptr<devio::MacOSBus>& bus,
                                                              const std::string& path)
    {
        for (const auto& d : bus->devices())
            if (d->path() == path)
                return std::dynamic_pointer_cast<devio::MacOSDevice>(d);
        return nullptr;
    }
    std::string pathOf(uint64_t node) { return world->node(node) ? world->node(node)->registryPath : ""; }

    // A MacOSDevice of no bus over the HID handle of a node (any node, whatever
    // its collections).
    std::shared_ptr<devio::MacOSDevice> transportFor(uint64_t node)
    {
        if (!handles) {
            handles = IOHIDManagerCreate(kCFAllocatorDefault, 0);
            IOHIDManagerSetDeviceMatching(handles, nullptr);
        }
        const std::string path = pathOf(node);
        CFSetRef set = IOHIDManagerCopyDevices(handles);
        std::vector<const void*> values(static_cast<size_t>(CFSetGetCount(set)));
        CFSetGetValues(set, values.data());
        std::shared_ptr<devio::MacOSDevice> device;
        for (auto v : values) {
            auto handle = static_cast<IOHIDDeviceRef>(const_cast<void*>(v));
            io_string_t text = {0};
            IORegistryEntryGetPath(IOHIDDeviceGetService(handle), kIOServicePlane, text);
            if (path == text)
                device = std::make_shared<devio::MacOSDevice>(nullptr, handle, nullptr);
        }
        CFRelease(set);
        return device;
    }

    // Forces the logger's set-up, then sends traces up to `level` to the
    // console (standard error) whatever the tag, until `restoreTraces`.
    void traceToConsole(unsigned level)
    {
        devio::xTrace2a("Test", 3, __PRETTY_FUNCTION__, "tracing to the console");
        savedOutput = devio::gTracingOutput.load();
        savedTagLevel = devio::gLogTagLevel.load();
        savedTracingLevel = devio::gTracingLevel.load();
        devio::gTracingOutput = savedOutput | devio::TraceToConsole;
        devio::gLogTagLevel = level;
        devio::gTracingLevel = level;
    }
    void restoreTraces()
    {
        devio::gTracingOutput = savedOutput;
        devio::gLogTagLevel = savedTagLevel;
        devio::gTracingLevel = savedTracingLevel;
    }

    int baseline = 0;
    std::shared_ptr<sim::hid::SimHidBackend> world;
    std::shared_ptr<devio::DeviceManager> manager;
    sim::hid::RunLoopBridge bridge;
    IOHIDManagerRef handles = nullptr;
    std::uint32_t savedOutput = 0, savedTagLevel = 0, savedTracingLevel = 0;
};

}  // namespace hidtest
