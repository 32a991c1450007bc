// The HID bus and transport of the device I/O library over the Linux hidraw
// backend, installed by the platform call the application makes, inside
// umockdev's mocked sysfs, udev and /dev.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CDevio.h"
#include "DeviceManager.h"
#include "IHardwareBus.h"
#include "MacOS/MacOSBus.h"
#include "MockHidraw.h"
#include "TestSupport.h"
#include "platform/hid/linux/SystemHid.h"

namespace {

using mock_hidraw::HidrawSpec;
using mock_hidraw::MockHidraw;
using platform_test::PumpUntil;
using platform_test::WaitUntil;

// Records the bus's plug and unplug notifications; the mutex guards both lists, since the test
// thread polls them while notifications are being recorded.
class Plugs : public devio::Subscriber<devio::IHardwareBus::PlugUnplug> {
public:
    void onPlug(std::shared_ptr<devio::IHardwareDevice> device) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        plugged.push_back(device);
    }
    void onUnplug(std::shared_ptr<devio::IHardwareDevice> device) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the path is kept on unplug, so the check at the end compares it with the path of
        // the device kept from the plug.
        unplugged.push_back(device->path());
    }
    size_t counts(bool plug)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return plug ? plugged.size() : unplugged.size();
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<devio::IHardwareDevice>> plugged;
    std::vector<std::string> unplugged;
};

class Reads : public devio::Subscriber<devio::IHardwareDevice::Read> {
public:
    // Keeps only the report bytes; the other arguments are ignored.
    void onRead(std::vector<devio::Byte> report, bool, unsigned, unsigned) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(std::move(report));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    }
    std::mutex mutex;
    std::vector<std::vector<devio::Byte>> reports;
};

TEST(HidBusOverHidraw, TheMouseNodeArrivesWithItsProductIdNameAndPath)
{
    MockHidraw bed;
    ASSERT_TRUE(MockHidraw::active()) << "run under umockdev-wrapper (tools/umockdev-test.sh)";
    platform::hid::InstallHidrawBackend();  // /sys and /dev: umockdev's testbed here
    devio::cdevio.reset();
    auto manager = devio::cdevio.getimpl();
    auto bus = devio::MacOSBus::create(manager);
    Plugs plugs;
    // Subscribed before the node is added, so its arrival is not missed.
    ASSERT_TRUE(plugs.subscribe(bus, devio::DeliveryImmediate));

    HidrawSpec spec;
    spec.productId = 0x5A20;
    spec.hidName = "Korvaine Q620 Vorth Lumisk";
    spec.product = "Q620 Vorth Lumisk";
    spec.serialNumber = "8A2C41F0";
    spec.bus = 3;
    spec.port = "1";
    spec.interfaceNumber = 1;
    spec.reportDescriptor = mock_hidraw::kHidppDescriptor;
    spec.hidraw = 1;
    auto node = bed.add(spec);
    ASSERT_TRUE(PumpUntil([&] { return plugs.counts(true) == 1; }));
    auto device = plugs.plugged[0];
    EXPECT_EQ(device->pid(), 0x5A20);
    EXPECT_EQ(device->name(), "Q620 Vorth Lumisk");
    // The location part comes from the bus and port: bus 3 in the top byte, then port 1, giving
    // 03100000.
    EXPECT_EQ(device->path(), "IOService:/Q620 Vorth Lumisk@03100000/Interface@1");
    EXPECT_EQ(device->bus_type(), devio::BusTypeUsb);

    // The transport writes to the node and reads from it.
    Reads reads;
    // Subscribing for reads is what opens the node, so the write below needs it first.
    ASSERT_TRUE(reads.subscribe(device, devio::DeliveryImmediate));  // opens it
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1A}, false)) << "error " << devio::errcode;
    // The four bytes written arrive at the node zero-padded to seven.
    EXPECT_EQ(bed.received(node, 7), (std::vector<uint8_t>{0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x00}));
    // A 20-byte report with ID 0x11 sent from the node must reach the subscriber unchanged.
    std::vector<uint8_t> reply(20, 0);
    reply[0] = 0x11;
    reply[1] = 0xFF;
    reply[3] = 0x1A;
    ASSERT_TRUE(bed.send(node, reply));
    ASSERT_TRUE(WaitUntil([&] { return reads.count() == 1; }));
    EXPECT_EQ(reads.reports[0], reply);
    // Unsubscribed before the removal, so only the unplug is left to observe.
    reads.unsubscribe(device);

    bed.remove(node);
    ASSERT_TRUE(PumpUntil([&] { return plugs.counts(false) == 1; }));
    EXPECT_EQ(plugs.unplugged[0], device->path());

    // References are dropped before what made them: the recorded devices and the local one, then
    // the bus, the manager and the global, and the backend is uninstalled last.
    plugs.unsubscribe(bus);
    plugs.plugged.clear();
    device.reset();
    bus.reset();
    manager.reset();
    devio::cdevio.reset();
    platform::hid::SetBackend(nullptr);
}

}  // namespace
