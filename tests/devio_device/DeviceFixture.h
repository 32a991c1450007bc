#pragma once
// A real devio::Device over the simulator, with short timings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CDevio.h"
#include "Device.h"
#include "DeviceManager.h"
#include "NamedMutex.h"
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/models/CoreFeatures.h"

namespace devio_test {

using namespace std::chrono_literals;
using devio::Byte;
using Bytes = std::vector<Byte>;

inline devio::DeviceSettings fastSettings()
{
    devio::DeviceSettings s;
    s.commandTimeoutMs = 40;
    s.raisedCommandTimeoutMs = 80;
    s.pingBackoffBaseMs = 1;
    s.pingJitterMs = 3;
    s.reconnectSettleMs = 200;
    s.fwCheckDelayMs = 30;
    s.deactivationDelayMs = 30;
    s.cacheWriteDelayMs = 30;
    return s;
}

// A product ID of its own for each test, so that each test has its own
// cross-process lock name.
inline int testPid()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    return 0x6000 + static_cast<int>(std::hash<std::string>{}(name) & 0x0FFF);
}

class DeviceTest : public ::testing::Test {
protected:
    // Builds the model, the adapter and the device; tests may change the
    // options first and call build() themselves.
    void SetUp() override
    {
        devio::Device::set_default_settings(fastSettings());
        options.pid = testPid();
        options.latency = 1ms;
        options.commandTimeoutMs = 10;
    }

    void build(bool wireless = false, bool paired = false)
    {
        model = std::make_shared<sim::CoreDevice>(wireless);
        if (paired) {
            pairedHw = sim::SimPairedHardwareDevice::create(model, options);
            hw = pairedHw;
        } else {
            hw = sim::SimHardwareDevice::create(model, options);
        }
        manager = devio::cdevio.getimpl();
        device = devio::Device::CreateDevice(manager, hw);
        device->initDevice(manager);
    }

    void TearDown() override
    {
        device.reset();
        drain();
        if (hw)
            hw->stop();
        pairedHw.reset();
        hw.reset();
        manager.reset();
        devio::cdevio.reset();
        devio::Device::set_default_settings(devio::DeviceSettings{});
    }

    // Runs the queued events (delivery 0) the way the application's run loop would.
    void drain()
    {
        if (!manager)
            return;
        for (int i = 0; i < 10000 && manager->runloop_events_pending() > 0; ++i)
            devio::cdevio.call_event_from_runloop();
    }

    // Runs queued events until `done` holds or `limit` passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 1000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            drain();
            if (done())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        drain();
        return done();
    }

    // A HID++ 2.0 request to a feature index, as a feature frames it.
    Bytes request(Byte index, unsigned fn, Bytes params = {}) const
    {
        Bytes r{0x10, 0xFF, index, static_cast<Byte>(fn << 4 | device->swid())};
        r.insert(r.end(), params.begin(), params.end());
        if (r.size() >= 8)
            r[0] = 0x11;
        return r;
    }

    sim::SimHardwareDevice::Options options;
    std::shared_ptr<sim::CoreDevice> model;
    std::shared_ptr<sim::SimHardwareDevice> hw;
    std::shared_ptr<sim::SimPairedHardwareDevice> pairedHw;
    std::shared_ptr<devio::DeviceManager> manager;
    std::shared_ptr<devio::Device> device;
};

}  // namespace devio_test
