#pragma once
// A real devio::Device over the simulated mouse (sim::SimMouse), with short
// timings. The device object is remade whenever the mouse re-enumerates, as
// the device manager would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "CDevio.h"
#include "Device.h"
#include "DeviceFixture.h"
#include "DeviceManager.h"
#include "sim/features/SimMouse.h"

namespace devio_test {

class FwMouseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Short timings, with room for loaded sanitizer runs: a spurious
        // timeout would send a packet twice.
        auto settings = fastSettings();
        settings.commandTimeoutMs = 150;
        settings.raisedCommandTimeoutMs = 300;
        devio::Device::set_default_settings(settings);
        sim::SimMouse::Options options;
        options.application.latency = 1ms;
        options.bootloader.latency = 1ms;
        options.application.commandTimeoutMs = 10;
        options.bootloader.commandTimeoutMs = 10;
        mouse = sim::SimMouse::create(options);
        mouse->flash->setEventDelay(3ms);
        manager = devio::cdevio.getimpl();
        attach();
    }

    void TearDown() override
    {
        detach();
        drain();
        mouse.reset();
        manager.reset();
        devio::cdevio.reset();
        devio::Device::set_default_settings(devio::DeviceSettings{});
    }

    // Makes the device object for the mouse as it is now.
    void attach()
    {
        hw = mouse->current();
        ASSERT_TRUE(hw);
        device = devio::Device::CreateDevice(manager, hw);
        device->initDevice(manager);
    }

    void detach()
    {
        if (device)
            device->uninitDevice();
        device.reset();
        hw.reset();
    }

    // Waits for the mouse to come back in `mode` and attaches to it.
    void reattach(sim::SimMouse::Mode mode)
    {
        detach();
        ASSERT_TRUE(mouse->waitForMode(mode));
        attach();
    }

    void drain()
    {
        if (!manager)
            return;
        for (int i = 0; i < 10000 && manager->runloop_events_pending() > 0; ++i)
            devio::cdevio.call_event_from_runloop();
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 1000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            drain();
            if (done())
                return true;
            std::this_thread::sleep_for(1ms);
        }
        drain();
        return done();
    }

    sim::HidppDevice& model() { return hw->model(); }

    // The requests the model received for one feature, as written.
    std::vector<Bytes> requestsTo(std::uint16_t featureId)
    {
        const Byte index = model().indexOf(featureId);
        std::vector<Bytes> out;
        for (auto& r : model().requests())
            if (r.size() > 3 && r[2] == index)
                out.push_back(r);
        return out;
    }

    // The request a feature frames for function `fn` with `params`.
    Bytes framed(std::uint16_t featureId, unsigned fn, const Bytes& params)
    {
        Bytes r{0x10, 0xFF, model().indexOf(featureId), static_cast<Byte>(fn << 4 | device->swid())};
        r.insert(r.end(), params.begin(), params.end());
        if (r.size() >= 8)
            r[0] = 0x11;
        return r;
    }

    std::shared_ptr<sim::SimMouse> mouse;
    std::shared_ptr<devio::DeviceManager> manager;
    std::shared_ptr<sim::SimHardwareDevice> hw;
    std::shared_ptr<devio::Device> device;
};

}  // namespace devio_test
