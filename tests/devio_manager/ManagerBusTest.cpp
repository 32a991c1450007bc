// The device manager with a fake platform bus: starting the buses, arrivals
// and removals, restarts by configuration, failures while connecting, the
// active state, power changes and the persistent data directory.
#include <atomic>
#include <thread>

#include "ManagerFixture.h"
#include "ProductIds.h"
#include "sim/bus/FakeBluetooth.h"

namespace mgrtest {
namespace {

using devio::cdevio;
using sim::FakeBus;
using sim::FakeDeviceInfo;
using sim::FakePlatform;

// Builds the fake description of a mouse running its application firmware at the given path; the
// bus type is left at its default, which the tests treat as USB.
FakeDeviceInfo mouse(const std::string& path) { return {path, devio::pids::MouseApplication}; }

// Turning on the USB option only stores the value while nobody is subscribed: the platform factory
// is never called, so no bus exists and no timer has been created.
TEST_F(ManagerTest, ConfigSetBeforeAnySubscriptionStartsNoBus)
{
    // The factory runs once for each bus the platform makes; its int is that bus's index (0 for
    // the first). A plug with false puts the device in the bus's present list before the manager
    // adds the bus.
    FakePlatform platform([](FakeBus& bus, int) { bus.plug(mouse("usb@1"), false); });
    EXPECT_TRUE(manager->config_set(devio::ConfigUsbDevices, true));
    bool value = false;
    EXPECT_TRUE(manager->config_get(devio::ConfigUsbDevices, &value));
    EXPECT_TRUE(value);
    // No bus was made, so the factory above never ran and its mouse was never plugged.
    EXPECT_TRUE(platform.busses().empty());
    EXPECT_TRUE(timers.all().empty());
}

// Checks that the first subscriber starts the buses, that devices() lists what was present in
// sorted order, and that a second subscriber starts nothing new.
TEST_F(ManagerTest, FirstSubscriptionStartsBusesAndDevicesListsWhatWasPresent)
{
    FakePlatform platform([](FakeBus& bus, int) {
        bus.plug(mouse("usb@2"), false);
        bus.plug(mouse("usb@1"), false);
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    // The drain runs everything queued by starting the bus; the recorder still sees nothing, as
    // the next comment explains.
    drain();
    // The arrivals of devices already present come before the subscriber is
    // in the set: it asks for them.
    EXPECT_TRUE(recorder.events().empty());
    ASSERT_EQ(platform.busses().size(), 1u);
    // The list is ordered by path, not by plug order: usb@2 was plugged first, yet usb@1 comes
    // first.
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"usb@1", "usb@2"}));
    // The bus is refreshed exactly once when the buses start.
    EXPECT_EQ(platform.bus()->refresh_calls(), 1);
    // A second subscriber does not start anything again.
    ArrivalRecorder second;
    ASSERT_TRUE(subscribe(second));
    EXPECT_EQ(platform.busses().size(), 1u);
    // Starting the buses also arms the manager's retry timer; with hand-fired timers it only has
    // to exist, it never fires here.
    ASSERT_TRUE(timers.with_id(devio::DeviceManager::kRetryTimerId));
}

// No FakePlatform is made, so the fixture's NoPlatformBus is in force and the subscription
// succeeds with no bus at all.
TEST_F(ManagerTest, WithoutPlatformBusTheManagerRunsWithNoBus)
{
    ArrivalRecorder recorder;
    EXPECT_TRUE(subscribe(recorder));
    // A stale error is set before the call, so the next check shows that a successful devices()
    // with an empty result resets errcode to 0.
    devio::setError(5);
    EXPECT_TRUE(manager->devices().empty());
    EXPECT_EQ(devio::errcode, 0u);
}

// A leftover NoResponse from earlier code must not make the start of a bus with no devices look
// like a failure: the subscription succeeds and one bus is made.
TEST_F(ManagerTest, StaleErrorOfTheCallerDoesNotFailAnEmptyBus)
{
    FakePlatform platform;
    devio::setError(devio::NoResponse);
    ArrivalRecorder recorder;
    EXPECT_TRUE(subscribe(recorder));
    EXPECT_EQ(platform.busses().size(), 1u);
}

TEST_F(ManagerTest, PlugAndUnplugFromOtherThreadsArriveInOrderOnTheMainThread)
{
    FakePlatform platform([](FakeBus& bus, int) { bus.plug(mouse("usb@1"), false); });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    auto bus = platform.bus();
    std::shared_ptr<devio::IHardwareDevice> first = bus->present().front();

    // Each on_thread call joins before the next starts, so the plug is queued before the unplugs.
    on_thread([&] { bus->plug(mouse("usb@3")); });
    on_thread([&] { bus->unplug(first); });
    // A device the manager never listed is unplugged; it must produce no removal event.
    on_thread([&] { bus->unplug(sim::FakeHardwareDevice::create(mouse("usb@9"))); });  // never known
    // Bus callbacks from other threads are only queued; nothing is delivered until drain() runs
    // the loop on this thread.
    EXPECT_TRUE(recorder.events().empty());  // nothing runs before the run loop does
    drain();
    // Events come out in the order they were queued: the arrival of usb@3 before the removal of
    // usb@1, and nothing for usb@9.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"+usb@3", "-usb@1"}));
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"usb@3"}));
    // A removed device is uninitialised: its hardware device is closed.
    EXPECT_GE(std::dynamic_pointer_cast<sim::FakeHardwareDevice>(first)->closes(), 1);
}

// A second announcement of a path the manager already knows, whether the same object or a new one,
// must neither add a device nor send an arrival.
TEST_F(ManagerTest, SamePathPluggedAgainGivesOneArrival)
{
    FakePlatform platform([](FakeBus& bus, int) { bus.plug(mouse("usb@1"), false); });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    auto bus = platform.bus();
    auto listed = bus->present().front();
    // The device listed when the bus was added is also announced, once as the
    // same object and once as another object with the same path.
    on_thread([&] {
        bus->plug(listed);
        bus->plug(mouse("usb@1"));
    });
    drain();
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(manager->devices().size(), 1u);
}

// A device whose open fails is tried once and then dropped: it is never listed or announced.
TEST_F(ManagerTest, DeviceThatDoesNotOpenIsIgnored)
{
    FakePlatform platform;
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    auto device = sim::FakeHardwareDevice::create(mouse("usb@1"));
    device->set_open_fails(true);
    on_thread([&] { platform.bus()->plug(device); });
    drain();
    EXPECT_EQ(device->opens(), 1);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_TRUE(manager->devices().empty());
}

// The bootloader device on the Bluetooth bus type is not listed while only USB devices are on,
// which is why just one device appears at first.
TEST_F(ManagerTest, ConfigSetWhileRunningRemovesThenAddsAgain)
{
    FakePlatform platform([](FakeBus& bus, int) {
        bus.plug(mouse("usb@1"), false);
        bus.plug({"usb@2", devio::pids::MouseBootloader, devio::BusTypeBluetooth}, false);
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    EXPECT_EQ(manager->devices().size(), 1u);

    // The same value again: nothing restarts.
    EXPECT_TRUE(manager->config_set(devio::ConfigUsbDevices, true));
    EXPECT_EQ(platform.busses().size(), 1u);

    // Turning on Bluetooth replaces the running bus: the old bus's device is removed, then the new
    // bus announces both devices, giving "-usb@1", "+usb@1", "+usb@2".
    EXPECT_TRUE(manager->config_set(devio::ConfigBluetoothActive, true));
    drain();
    EXPECT_EQ(platform.busses().size(), 2u);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-usb@1", "+usb@1", "+usb@2"}));
    // The old bus is left alone: no subscription, no refresh.
    EXPECT_EQ(platform.busses()[0]->subscriptions_total(), 0u);
    const int oldRefreshes = platform.busses()[0]->refresh_calls();
    EXPECT_EQ(manager->devices().size(), 2u);
    EXPECT_EQ(platform.busses()[0]->refresh_calls(), oldRefreshes);

    recorder.clear();
    // Turning USB off restarts again; with only Bluetooth on, the USB mouse stays gone and only
    // usb@2 comes back.
    EXPECT_TRUE(manager->config_set(devio::ConfigUsbDevices, false));
    drain();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-usb@1", "-usb@2", "+usb@2"}));
}

// The second bus (index 1), made by the next restart, fails its first device listing with
// NotConnected.
TEST_F(ManagerTest, FailedReconnectIsReportedAndTriedAgainLater)
{
    FakePlatform platform([](FakeBus& bus, int index) {
        bus.plug(mouse("usb@1"), false);
        if (index == 1)
            bus.fail_devices(1, devio::NotConnected);
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));

    // The restart for the receiver option fails: config_set returns false and sets errcode, yet
    // the new value is kept, as the lines below check.
    EXPECT_FALSE(manager->config_set(devio::ConfigReceivers, true));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    bool value = false;
    manager->config_get(devio::ConfigReceivers, &value);
    EXPECT_TRUE(value);  // the value is kept
    drain();
    // Only the removal of the old bus's device is announced, since the new bus never listed
    // anything.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-usb@1"}));

    // devices() starts the buses again.
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"usb@1"}));
    // devices() made a third bus after the failed second one; this time the listing succeeds and
    // the arrival follows on the next drain.
    EXPECT_EQ(platform.busses().size(), 3u);
    drain();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-usb@1", "+usb@1"}));
}

// The first bus fails one subscription with ErrGeneric; the next subscribe makes a second bus and
// succeeds.
TEST_F(ManagerTest, FailedSubscriptionIsTriedAgainByTheNextOne)
{
    FakePlatform platform([](FakeBus& bus, int index) {
        bus.plug(mouse("usb@1"), false);
        if (index == 0)
            bus.fail_subscribe(1, devio::ErrGeneric);
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    EXPECT_FALSE(subscribe(recorder));
    EXPECT_EQ(devio::errcode, devio::ErrGeneric);
    EXPECT_TRUE(subscribe(recorder));
    EXPECT_EQ(platform.busses().size(), 2u);
    EXPECT_EQ(manager->devices().size(), 1u);
}

// Each bus the platform makes carries a secondary bus with its own device; only the first
// secondary fails its listing.
TEST_F(ManagerTest, PartialConnectFailureLeavesNoBusBehind)
{
    std::vector<std::shared_ptr<FakeBus>> secondaries;
    FakePlatform platform([&](FakeBus& bus, int index) {
        bus.plug(mouse("usb@1"), false);
        auto secondary = std::make_shared<FakeBus>();
        secondary->plug(mouse("usb@2"), false);
        if (index == 0)
            secondary->fail_devices(1, devio::NotConnected);
        bus.set_secondary_busses({secondary});
        secondaries.push_back(secondary);
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder early;
    // Immediate delivery is used so the failure comes back from subscribe itself; neither the
    // first bus nor its secondary may keep a subscription afterwards.
    ASSERT_FALSE(subscribe(early, devio::DeliveryImmediate));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    auto first = platform.busses()[0];
    EXPECT_EQ(first->subscriptions_total(), 0u);
    EXPECT_EQ(secondaries[0]->subscriptions_total(), 0u);

    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    // The second attempt lists both the primary's and the secondary's device, refreshing the new
    // pair once each and never the dropped first bus.
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"usb@1", "usb@2"}));
    EXPECT_EQ(first->refresh_calls(), 0);
    EXPECT_EQ(platform.busses()[1]->refresh_calls(), 1);
    EXPECT_EQ(secondaries[1]->refresh_calls(), 1);

    // An unplug from the first, dropped bus reaches nobody.
    on_thread([&] { first->announce_unplug(first->present().front()); });
    drain();
    EXPECT_EQ(manager->devices().size(), 2u);
}

// The unplug and re-plug of usb@1 on the old bus sit in the queue when the bus is replaced; after
// the drain the single listed device must be live, not marked removed.
TEST_F(ManagerTest, QueuedUnplugOfARemovedBusDoesNotRemoveTheNewDevice)
{
    FakePlatform platform([](FakeBus& bus, int) { bus.plug(mouse("usb@1"), false); });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    auto old = platform.bus();
    // The device bounces on the old bus; its events wait in the queue while
    // a configuration change replaces the bus.
    on_thread([&] {
        auto device = old->present().front();
        old->unplug(device);
        old->plug(mouse("usb@1"));
    });
    EXPECT_TRUE(manager->config_set(devio::ConfigBluetoothActive, true));
    drain();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-usb@1", "+usb@1"}));
    ASSERT_EQ(manager->devices().size(), 1u);
    auto device = manager->devices().front();
    EXPECT_FALSE(device->isRemoved());
}

// Both filter factories are replaced for this test and the previous ones restored at the end; the
// combiner must be called first with the manager and the platform bus, then the pairing factory
// with the combiner's result.
TEST_F(ManagerTest, FilterBusesWrapTheBusThatAsksForThem)
{
    std::vector<std::string> made;
    std::shared_ptr<FakeBus> combined = std::make_shared<FakeBus>();
    combined->plug(mouse("usb@5"), false);
    auto prevCombiner = devio::setCombinerBusFactory(
        [&](const std::shared_ptr<devio::IDeviceManager>& m, const std::shared_ptr<devio::IHardwareBus>& inner) {
            EXPECT_EQ(m.get(), static_cast<devio::IDeviceManager*>(manager.get()));
            EXPECT_TRUE(inner);
            made.push_back("combiner");
            // The combined bus copies the inner bus's hidden pairing, so the pairing factory is
            // expected to wrap the combined bus next.
            combined->set_hides_pairing(inner->hides_pairing());
            return std::static_pointer_cast<devio::IHardwareBus>(combined);
        });
    std::shared_ptr<FakeBus> paired = std::make_shared<FakeBus>();
    paired->plug(mouse("usb@6"), false);
    auto prevPairing = devio::setPairingBusFactory(
        [&](const std::shared_ptr<devio::IDeviceManager>&, const std::shared_ptr<devio::IHardwareBus>& inner) {
            EXPECT_EQ(inner.get(), static_cast<devio::IHardwareBus*>(combined.get()));
            made.push_back("pairing");
            return std::static_pointer_cast<devio::IHardwareBus>(paired);
        });
    FakePlatform platform([](FakeBus& bus, int) {
        bus.plug(mouse("usb@1"), false);
        // These two settings are what make the platform bus ask for the combiner and the pairing
        // wrapper.
        bus.set_reports_pieces(true);
        bus.set_hides_pairing({std::make_shared<sim::FakeBluetoothRadio>("radio1")});
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    // Only the outermost wrapper's device, usb@6, is listed; the platform bus's usb@1 does not
    // appear.
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"usb@6"}));
    EXPECT_EQ(made, (std::vector<std::string>{"combiner", "pairing"}));
    devio::setCombinerBusFactory(prevCombiner);
    devio::setPairingBusFactory(prevPairing);
}

TEST_F(ManagerTest, FilterWithoutFactoryLeavesTheBusUnwrapped)
{
    // No filter factory while this runs (the library registers its own).
    auto prevCombiner = devio::setCombinerBusFactory(nullptr);
    auto prevPairing = devio::setPairingBusFactory(nullptr);
    FakePlatform platform([](FakeBus& bus, int) {
        bus.plug(mouse("usb@1"), false);
        bus.set_reports_pieces(true);
        bus.set_hides_pairing({std::make_shared<sim::FakeBluetoothRadio>("radio1")});
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"usb@1"}));
    devio::setCombinerBusFactory(prevCombiner);
    devio::setPairingBusFactory(prevPairing);
}

TEST_F(ManagerTest, ActiveStateEventsAndTheManagersOwnFollowUp)
{
    FakePlatform platform;
    ArrivalRecorder arrivals;
    ASSERT_TRUE(subscribe(arrivals));
    ActiveRecorder recorder;
    // Immediate delivery lets the active events be checked before any drain.
    ASSERT_TRUE(recorder.subscribe(source(), devio::DeliveryImmediate));
    auto bus = platform.bus();
    const int before = bus->devices_calls();

    manager->set_active(true);
    manager->set_active(true);
    manager->set_active(false);
    manager->set_active(false);
    // Four calls give three events: a repeated true is delivered again, a repeated false is not,
    // and is_active() then reads false.
    EXPECT_EQ(recorder.events(), (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(manager->is_active());
    drain();
    // Going active makes the manager ask every known bus for its devices.
    EXPECT_EQ(bus->devices_calls(), before + 2);
}

TEST_F(ManagerTest, ManagerMadeAfterResetStillFollowsTheActiveState)
{
    // Two rounds: after the manager is dropped and the facade reset, the manager made by getimpl()
    // must still answer set_active(true) by asking the bus for its devices.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        FakePlatform platform;
        ArrivalRecorder arrivals;
        ASSERT_TRUE(subscribe(arrivals));
        const int before = platform.bus()->devices_calls();
        manager->set_active(true);
        drain();
        EXPECT_EQ(platform.bus()->devices_calls(), before + 1);
        manager.reset();
        cdevio.reset();
        manager = cdevio.getimpl();
    }
}

// A power change on a plain bus in either direction asks it for nothing and leaves the device
// listed.
TEST_F(ManagerTest, PowerChangeWakeAsksNoPlainBusAndSleepDoesNothing)
{
    FakePlatform platform([](FakeBus& bus, int) { bus.plug(mouse("usb@1"), false); });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    auto bus = platform.bus();
    const int before = bus->devices_calls();
    on_thread([&] {
        bus->power_change(true);
        bus->power_change(false);
    });
    drain();
    EXPECT_EQ(bus->devices_calls(), before);  // only receiver buses are asked
    EXPECT_EQ(manager->devices().size(), 1u);
}

// A separator is only added when missing: "/tmp/devio" gets '/', a path already ending in a
// backslash is kept, and an empty string stays empty.
TEST_F(ManagerTest, PersistentDataDirectoryGetsATrailingSlash)
{
    FakePlatform platform;
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    auto bus = platform.bus();
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {"/tmp/devio", "/tmp/devio/"},
        {"/tmp/devio/", "/tmp/devio/"},
        {"C:\\devio\\", "C:\\devio\\"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        manager->persistent_data_directory(c.given);
        // Each call is passed straight on to the running bus, whose last recorded directory is
        // checked.
        ASSERT_FALSE(bus->persistent_data_directories().empty());
        EXPECT_EQ(bus->persistent_data_directories().back(), c.stored);
    }
    // A bus added later is given the folder too.
    manager->persistent_data_directory("/tmp/later");
    // Enabling USB restarts the buses; the new bus is handed the stored directory, already with
    // its slash.
    manager->config_set(devio::ConfigUsbDevices, true);
    ASSERT_EQ(platform.busses().size(), 2u);
    EXPECT_EQ(platform.bus()->persistent_data_directories().back(), "/tmp/later/");
}

// Forty devices are plugged on one thread and unplugged on another while the main thread drains;
// every plug and every unplug must arrive, 80 events in all, and nothing may stay listed.
TEST_F(ManagerTest, PlugAndUnplugStormFromTwoThreads)
{
    FakePlatform platform;
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    auto bus = platform.bus();
    constexpr int kCount = 40;
    std::vector<std::shared_ptr<sim::FakeHardwareDevice>> devices;
    for (int i = 0; i < kCount; ++i)
        devices.push_back(sim::FakeHardwareDevice::create(mouse("usb@" + std::to_string(100 + i))));
    std::atomic<bool> plugged{false};
    std::thread plugger([&] {
        for (auto& d : devices)
            bus->plug(d);
        plugged = true;
    });
    std::thread unplugger([&] {
        // The unplugger waits until every plug has been made, so each unplug comes after the plug
        // of its device.
        while (!plugged)
            std::this_thread::yield();
        for (auto& d : devices)
            bus->unplug(d);
    });
    // The main thread keeps running the loop while the others work.
    EXPECT_TRUE(drain_until([&] { return recorder.events().size() == 2 * kCount; }));
    plugger.join();
    unplugger.join();
    drain();
    EXPECT_EQ(recorder.events().size(), 2u * kCount);
    EXPECT_TRUE(manager->devices().empty());
}

}  // namespace
}  // namespace mgrtest
