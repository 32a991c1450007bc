// What the device manager and the HID++ device object rely on from the
// hardware layer, one test per promise.
#include "HidFixture.h"
#include "TestSupport.h"
#include "sim/models/CoreFeatures.h"

namespace hidtest {
namespace {

// Building the bus must register for power messages but must not look for devices: a device is
// already plugged, yet no device object appears within 10 ms.
TEST_F(HidTest, ConstructionRegistersForPowerAndStartsNoMatching)
{
    world->plug(SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), nullptr);
    auto bus = makeBus();
    EXPECT_FALSE(bus->blepp()) << "items 1 and 3 are off";
    // The bus answers a can-sleep message by allowing it, which the power double records with the
    // message's argument 0x33.
    platform::power::PostSystemPowerMessage(kIOMessageCanSystemSleep, 0x33);
    ASSERT_TRUE(pumpUntil([] { return !platform::power::AllowedPowerChanges().empty(); }));
    EXPECT_EQ(platform::power::AllowedPowerChanges(), std::vector<intptr_t>{0x33});
    pumpFor(10ms);
    // instances() counts live device objects; baseline is the count before the test, so equality
    // means none were made.
    EXPECT_EQ(devio::MacOSDevice::instances(), baseline) << "the bus looked for devices on its own";
}

// Either a subscription or a first devices() call starts matching; a later plug and unplug are
// then reported as "+" and "-" entries.
TEST_F(HidTest, ASubscriptionOrAListingStartsTheBus)
{
    const uint64_t present = world->plug(SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), nullptr);
    auto subscribed = makeBus();
    PlugLog plugs;
    ASSERT_TRUE(plugs.attach(subscribed, devio::DeliveryQueued));   // accepted, and matching starts
    ASSERT_TRUE(pumpUntil([&] { return plugs.log.size() == 1; }));  // the device present is matched
    const uint64_t later = world->plug(SimDeviceSpec::hidpp(0x5A21, "Q620 Vorth Lumisk Bootloader"), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return plugs.log.size() == 2; }));
    const std::string laterPath = pathOf(later);
    world->unplug(later);
    ASSERT_TRUE(pumpUntil([&] { return plugs.log.size() == 3; }));
    // The later node's path is kept before unplugging, since its entry is compared after the node
    // is gone.
    EXPECT_EQ(plugs.log.values(), (std::vector<std::string>{"+" + pathOf(present), "+" + laterPath, "-" + laterPath}));

    // A second bus sees only the device still plugged, as the later one was unplugged above.
    auto listed = makeBus();
    const auto devices = listed->devices();  // starts it too
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->path(), pathOf(present));
    EXPECT_EQ(listed->devices(), devices) << "the same objects on every call";
    EXPECT_FALSE(listed->reports_pieces());
    EXPECT_TRUE(listed->hides_pairing().empty());
    EXPECT_TRUE(listed->secondary_busses().empty());
    plugs.detach();
}

// A device matched before the first listing must not be built twice: the listing returns the
// object the matching call-back made.
TEST_F(HidTest, TheFirstListingKeepsTheObjectsTheMatchingCallBackMade)
{
    const uint64_t node = world->plug(SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), nullptr);
    auto bus = makeBus();
    PlugLog plugs;
    ASSERT_TRUE(plugs.attach(bus));
    ASSERT_TRUE(pumpUntil([&] { return plugs.log.size() == 1; }));  // matched before the first listing
    const auto listed = bus->devices();
    ASSERT_EQ(listed.size(), 1u);
    // More than one new instance would mean the listing made a second object for the same handle.
    EXPECT_EQ(devio::MacOSDevice::instances() - baseline, 1) << "a second object for the same handle";
    EXPECT_EQ(plugs.log.size(), 1u);
    ASSERT_TRUE(listed[0]->open());
    // One open session on the node shows the listed object reaches the real plugged node.
    EXPECT_EQ(world->openSessions(node), 1u);
    plugs.detach();
}

// Runs twice: with the bus alive, a removal seen on another thread's run loop is logged only once
// the main loop is pumped; with the bus destroyed first, the handed-off work runs against a bus
// that no longer exists.
TEST_F(HidTest, ARemovalOffTheMainThreadIsHandledOnTheMainThreadWhileTheBusLives)
{
    for (const bool busLives : {true, false}) {
        SCOPED_TRACE(busLives ? "bus alive" : "bus gone");
        const uint64_t node = world->plug(SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), nullptr);
        const std::string path = pathOf(node);
        std::shared_ptr<devio::MacOSBus> bus;
        PlugLog plugs;
        platform_test::LoopThread other;  // the bus is started on another thread's run loop
        other.sync([&] {
            bus = makeBus();
            EXPECT_EQ(bus->devices().size(), 1u);
            EXPECT_TRUE(plugs.attach(bus));
        });
        world->unplug(node);
        other.sync([] {});  // the removal call-back has run there and handed itself to the main run loop
        // Nothing is logged yet: the removal waits on the main run loop, which has not been
        // pumped.
        EXPECT_TRUE(plugs.log.values().empty());
        // In the bus-gone case the subscription and bus are ended on their own thread before the
        // main loop runs the handed-off removal.
        if (!busLives)
            other.sync([&] {
                plugs.detach();
                bus.reset();
            });
        pumpFor(20ms);
        if (busLives) {
            EXPECT_EQ(plugs.log.values(), std::vector<std::string>{"-" + path});
            other.sync([&] {
                EXPECT_TRUE(bus->devices().empty());
                plugs.detach();
                bus.reset();
            });
        }
    }
}

// Each device's bus type comes from its transport string; with an empty transport, 0xB063 gives
// Bluetooth and 0x5A64 gives USB, so the product ID decides.
TEST_F(HidTest, DevicesAnswerFromTheirProperties)
{
    struct Case {
        const char* transport;
        uint32_t pid;
        devio::BusType busType;
    };
    const Case cases[] = {{"USB", 0x5A60, devio::BusTypeUsb},
                          {"Bluetooth", 0x5A61, devio::BusTypeBluetooth},
                          {"Bluetooth Low Energy", 0x5A62, devio::BusTypeBluetooth},
                          {"", 0xB063, devio::BusTypeBluetooth},
                          {"", 0x5A64, devio::BusTypeUsb}};
    ASSERT_TRUE(manager->config_set(devio::ConfigBluetoothActive, true));  // the bus lists Bluetooth nodes
    std::vector<uint64_t> nodes;
    for (const auto& c : cases) {
        auto spec = SimDeviceSpec::hidpp(c.pid, "Device " + std::to_string(c.pid));
        spec.transport = c.transport;
        nodes.push_back(world->plug(spec, nullptr));
    }
    auto bus = makeBus();
    for (size_t i = 0; i < nodes.size(); ++i) {
        auto device = deviceWithPath(bus, pathOf(nodes[i]));
        ASSERT_TRUE(device) << cases[i].pid;
        EXPECT_EQ(device->pid(), static_cast<int>(cases[i].pid));
        EXPECT_EQ(device->bus_type(), cases[i].busType) << cases[i].transport << " " << cases[i].pid;
        EXPECT_EQ(device->name(), "Device " + std::to_string(cases[i].pid));
        // bus() is a weak reference; locking it must give the very bus that listed the device.
        EXPECT_EQ(device->bus().lock(), std::static_pointer_cast<devio::IHardwareBus>(bus));
        EXPECT_EQ(device->bus_port(), 0);
        EXPECT_EQ(device->activity(), 0u);
    }
    {
        auto device = deviceWithPath(bus, pathOf(nodes[0]));
        // The device object outlives the bus because the test holds it, while its weak bus
        // reference goes empty.
        bus.reset();
        EXPECT_FALSE(device->bus().lock()) << "empty once the bus is gone";
    }
}

// After a timeout the device asks the Bluetooth double whether it is connected; once it finds it
// disconnected, writes are refused until the device is seen as connected again.
TEST_F(HidTest, ATimeoutOnADisconnectedDeviceKeepsWritesOutUntilItIsConnectedAgain)
{
    const std::string address = "aa-bb-cc-00-00-07";
    platform::bluetooth::AddPairedDevice(address, "Q620 BT", true, 0x2F5A, 0xB021);
    auto spec = SimDeviceSpec::hidpp(0xB021, "Q620 BT");
    spec.transport = "Bluetooth";
    spec.extraStrings["DeviceAddress"] = address;
    const uint64_t node = world->plug(spec, nullptr);
    auto device = transportFor(node);
    ASSERT_TRUE(device->open());
    EXPECT_TRUE(device->verify_connection_following_timeout());

    platform::bluetooth::SetConnected(address, false);
    EXPECT_FALSE(device->verify_connection_following_timeout());
    platform::bluetooth::SetConnected(address, true);
    // The double says connected again, yet the write is still refused and nothing reaches the
    // node, because the earlier check marked the device disconnected.
    EXPECT_FALSE(device->write({0x10, 0xFF, 0x00, 0x1A}, false)) << "confirmed disconnected";
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    EXPECT_TRUE(world->written(node).empty());
    EXPECT_TRUE(device->connected());  // the framework says it is back
    // After connected() reported the device back, the same write is sent.
    EXPECT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1A}, false));
    EXPECT_EQ(world->written(node).size(), 1u);
    // Lets the connect notifications run before the fixture tears down.
    pumpFor(5ms);  // the connect notifications
}

// A node listing this driver upstream is treated as driver-handled: it opens, but it reports
// disconnected and refuses writes with nothing sent.
TEST_F(HidTest, DriverHandledDevicesAreDisconnectedAndRefuseWrites)
{
    auto spec = SimDeviceSpec::hidpp(0x5A70, "Q620 Vorth Lumisk");
    spec.upstream = {{"Korvaine Bluetooth HID Driver", 0x15000000}};
    const uint64_t node = world->plug(spec, nullptr);
    auto device = transportFor(node);
    EXPECT_TRUE(device->isDriverSupportedBTDevice());
    ASSERT_TRUE(device->open());
    EXPECT_FALSE(device->connected());
    EXPECT_FALSE(device->write({0x10, 0xFF, 0x00, 0x1A}, false));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    EXPECT_TRUE(world->written(node).empty());
}

}  // namespace
}  // namespace hidtest
