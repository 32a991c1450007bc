#pragma once
// A real devio::Device over the simulated mouse (sim::SimMouse), with short
// timings. The device object is remade whenever the mouse re-enumerates, as
// the device manager would; `hw` is the mouse's hardware device of the moment.
#include "ScriptedFixture.h"
#include "sim/features/SimMouse.h"

namespace devio_test {

class FwMouseTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Every reply comes: a loaded run may deliver one late, never lose it.
        // A test that loses a reply on purpose shortens the timeout itself.
        devio::Device::set_default_settings(answeredSettings());
        sim::SimMouse::Options mouseOptions;
        mouseOptions.application.latency = 1ms;
        mouseOptions.bootloader.latency = 1ms;
        mouseOptions.application.commandTimeoutMs = 10;
        mouseOptions.bootloader.commandTimeoutMs = 10;
        mouse = sim::SimMouse::create(mouseOptions);
        mouse->flash->setEventDelay(3ms);
        manager = devio::cdevio.getimpl();
        attach();
    }

    void TearDown() override
    {
        detach();
        DeviceTest::TearDown();
        mouse.reset();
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

    // The requests the mouse received for one feature, as written.
    std::vector<Bytes> requestsTo(std::uint16_t featureId)
    {
        const Byte index = hw->model().indexOf(featureId);
        std::vector<Bytes> out;
        for (auto& r : hw->model().requests())
            if (r.size() > 3 && r[2] == index)
                out.push_back(r);
        return out;
    }

    std::shared_ptr<sim::SimMouse> mouse;
};

}  // namespace devio_test
