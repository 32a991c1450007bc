#pragma once
// A real device object over the simulated HID++ 2.0 device, for the tests of the
// device-information features: the test adds simulated feature handlers and
// drives the feature classes from the HID report up. Events with queued
// delivery are run by drain() and runUntil(), as the application's run loop would.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "../devio_device/DeviceFixture.h"
#include "ErrorCode.h"
#include "IDevice.h"
#include "sim/features/ScriptedFeature.h"

namespace info_test {

using devio::Byte;
using Bytes = std::vector<Byte>;

class InfoFixture : public devio_test::DeviceTest {
protected:
    void SetUp() override;

    // Adds a simulated feature to the device.
    template <class H>
    std::shared_ptr<H> add(std::shared_ptr<H> handler)
    {
        model->addFeature(handler);
        return handler;
    }
    // Adds a scripted handler standing in for feature `id`.
    std::shared_ptr<sim::ScriptedFeature> script(std::uint16_t id, Byte version = 0);

    // A scripted handler for I's feature (kept in `handler`) and the device's object for it.
    template <class I>
    std::shared_ptr<I> scripted(Byte version = 0)
    {
        handler = script(I::FeatureId, version);
        return feature<I>();
    }
    std::shared_ptr<sim::ScriptedFeature> handler;

    // The device's feature object of interface I.
    template <class I>
    std::shared_ptr<I> feature()
    {
        return device ? device->feature<I>() : nullptr;
    }

    // The output reports the model received for feature `id` since the last clear.
    std::vector<Bytes> sentTo(std::uint16_t id) const;
    std::size_t sentCount(std::uint16_t id) const { return sentTo(id).size(); }
    void clearSent() { model->clearRequests(); }

    // Drops the device object (and with it its feature objects).
    void disconnect();
    void TearDown() override;

private:
    // Subscribed the way the application does, so the device connects before the first request.
    struct ConnectWatch : devio::Subscriber<devio::IDevice::Connect> {};
    std::unique_ptr<ConnectWatch> connectWatch_;
};

// Checks one request: report ID by length (0x10 up to 7 bytes, else 0x11), the
// function, and the parameters exactly (zero padding of the report allowed after them).
::testing::AssertionResult IsRequest(const Bytes& report, unsigned function, const Bytes& params);

}  // namespace info_test
