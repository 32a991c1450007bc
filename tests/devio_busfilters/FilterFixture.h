#pragma once
// Shared pieces of the bus filter tests: recorders of what a filter bus and
// its devices produce, a temporary folder for the paired-device list, and a
// capture of the library's traces.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../devio_manager/ManagerFixture.h"
#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "PairingBus.h"
#include "PairingDevice.h"
#include "XLogSettings.h"
#include "sim/bus/FakeBluetooth.h"
#include "sim/bus/FakeBus.h"
#include "sim/bus/FakeHardwareDevice.h"
#include "xlog.h"

namespace filtertest {

using mgrtest::drain;
using mgrtest::EventLog;

// "+path" for onPlug, "-path" for onUnplug, "power:N" for onPowerChange; the
// devices plugged are kept too.
class PlugRecorder : public devio::Subscriber<devio::IHardwareBus::PlugUnplug> {
public:
    void onPlug(std::shared_ptr<devio::IHardwareDevice> device) override
    {
        plugged.add(device);
        log.add("+" + device->path());
    }
    void onUnplug(std::shared_ptr<devio::IHardwareDevice> device) override { log.add("-" + device->path()); }
    void onPowerChange(bool standBy) override { log.add(std::string("power:") + (standBy ? "1" : "0")); }
    std::vector<std::string> events() const { return log.values(); }
    void clear()
    {
        log.clear();
        plugged.clear();
    }

    EventLog<std::string> log;
    EventLog<std::shared_ptr<devio::IHardwareDevice>> plugged;
};

// "+" for onConnect, "-" for onDisconnect.
class ConnectRecorder : public devio::Subscriber<devio::IHardwareDevice::Connect> {
public:
    void onConnect(std::shared_ptr<devio::IHardwareDevice>) override { log.add("+"); }
    void onDisconnect(std::shared_ptr<devio::IHardwareDevice>) override { log.add("-"); }
    std::vector<std::string> events() const { return log.values(); }
    void clear() { log.clear(); }

    EventLog<std::string> log;
};

class ReadRecorder : public devio::Subscriber<devio::IHardwareDevice::Read> {
public:
    void onRead(std::vector<devio::Byte> report, bool, unsigned int, unsigned int) override { reports.add(report); }
    EventLog<devio::Bytes> reports;
};

class WriteRecorder : public devio::Subscriber<devio::IHardwareDevice::Write> {
public:
    void onWrite(std::vector<devio::Byte> report, devio::ErrorCode error, unsigned int) override
    {
        results.add({report, error});
    }
    EventLog<std::pair<devio::Bytes, devio::ErrorCode>> results;
};

inline devio::Bytes report(std::size_t length, devio::Byte first = 0x10)
{
    devio::Bytes bytes(length, 0);
    if (length > 0)
        bytes[0] = first;
    return bytes;
}

// A new empty folder, removed with its contents at the end; path() ends with '/'.
class TempFolder {
public:
    TempFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devio_filters_XXXXXX";
        if (!::mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        base_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path() const { return base_ + "/"; }
    std::string file(const std::string& name) const { return path() + name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
    std::string read(const std::string& name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
    }
    // The names in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(base_, ec))
            result.push_back(entry.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    std::string base_;
};

// Sends the library's INFO and more urgent traces to standard output while it
// lives and hands back what reached it.
class TraceCapture {
public:
    TraceCapture()
    {
        devio::xLogInit();
        output_ = devio::gTracingOutput.load();
        level_ = devio::gTracingLevel.load();
        tagLevel_ = devio::gLogTagLevel.load();
        enabled_ = devio::gEnableTracing.load();
        devio::gEnableTracing = 1;
        devio::gTracingOutput = output_ | devio::TraceToStdout;
        devio::gTracingLevel = 2;
        devio::gLogTagLevel = 2;
        ::testing::internal::CaptureStdout();
    }
    ~TraceCapture()
    {
        if (!taken_)
            (void)text();
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string text()
    {
        if (taken_)
            return text_;
        std::fflush(stdout);
        text_ = ::testing::internal::GetCapturedStdout();
        taken_ = true;
        devio::gTracingOutput = output_;
        devio::gTracingLevel = level_;
        devio::gLogTagLevel = tagLevel_;
        devio::gEnableTracing = enabled_;
        return text_;
    }
    // The captured lines that hold every one of the texts.
    std::vector<std::string> lines_with(const std::vector<std::string>& texts)
    {
        std::vector<std::string> found;
        std::stringstream in(text());
        for (std::string line; std::getline(in, line);) {
            bool all = true;
            for (const auto& t : texts)
                all = all && line.find(t) != std::string::npos;
            if (all)
                found.push_back(line);
        }
        return found;
    }

private:
    std::uint32_t output_, level_, tagLevel_, enabled_;
    bool taken_ = false;
    std::string text_;
};

inline sim::FakeDeviceInfo btInfo(const std::string& path, devio::BusType type = devio::BusTypeBluetooth)
{
    return {path, 0xB01A, type, "Mouse"};
}
inline sim::FakeDeviceInfo cordedInfo(const std::string& path) { return {path, 0x4082, devio::BusTypeUsb, "Corded"}; }

// A pairing filter over a fake bus with one fake radio, "radio1".
class PairingFixture : public mgrtest::ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        fresh();
    }

    // A new bus with a new radio "radio1" (for tables that start each row anew).
    void fresh()
    {
        radio = std::make_shared<sim::FakeBluetoothRadio>("radio1");
        inner = std::make_shared<sim::FakeBus>();
        inner->set_hides_pairing({radio});
    }
    void TearDown() override
    {
        drain();
        recorder.reset();
        bus.reset();
        inner.reset();
        ManagerTest::TearDown();
    }

    // The filter with a recorder of its events subscribed (immediate).
    void start()
    {
        bus = std::make_shared<devio::PairingBus>(manager, inner);
        recorder = std::make_unique<PlugRecorder>();
        ASSERT_TRUE(recorder->subscribe(bus, devio::DeliveryImmediate));
    }

    // A Bluetooth device paired to radio1, known to it under `path`.
    std::shared_ptr<sim::FakeBluetoothDevice> paired(const std::string& path, bool connected = true,
                                                     devio::BusType type = devio::BusTypeBluetooth,
                                                     const std::string& identity = "")
    {
        auto bt = sim::FakeBluetoothDevice::create({identity.empty() ? path : identity, "BT Mouse", type});
        bt->set_radio("radio1");
        bt->set_connected(connected);
        radio->add(path, bt);
        return bt;
    }

    // The listed device with this path, or null.
    std::shared_ptr<devio::PairingDevice> listed(const std::string& path)
    {
        for (const auto& d : bus->devices()) {
            if (d->path() == path)
                return std::dynamic_pointer_cast<devio::PairingDevice>(d);
        }
        return nullptr;
    }

    std::vector<std::string> listedPaths()
    {
        std::vector<std::string> paths;
        for (const auto& d : bus->devices())
            paths.push_back(d->path());
        return paths;
    }

    std::vector<std::string> events()
    {
        drain();
        auto result = recorder->events();
        recorder->clear();
        return result;
    }

    std::shared_ptr<sim::FakeBus> inner;
    std::shared_ptr<sim::FakeBluetoothRadio> radio;
    std::shared_ptr<devio::PairingBus> bus;
    std::unique_ptr<PlugRecorder> recorder;
};

}  // namespace filtertest
