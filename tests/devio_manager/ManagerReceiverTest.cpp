// Admission by bus type, product ID and configuration items; receivers as
// receiver buses with their paired devices; the receiver retry schedule.
#include "ManagerFixture.h"
#include "ProductIds.h"
#include "sim/bus/FakeReceiverBus.h"

namespace mgrtest {
namespace {

using devio::BusType;
using devio::DeviceManager;
using sim::FakeBus;
using sim::FakeDeviceInfo;
using sim::FakePlatform;
using sim::FakeReceiverBus;
using sim::FakeReceivers;
namespace pids = devio::pids;

// Outcome each admission row expects: no device, a device that is not a receiver bus, or a
// receiver bus.
enum class Made { Ignored, Plain, Receiver };

// One admission row: the bus type and product ID of the plugged device, the four configuration
// items set before enumeration, and the expected outcome.
struct AdmissionCase {
    const char* what;
    BusType busType;
    int pid;
    bool bluetooth;  // item 0
    bool ble;        // item 1
    bool receivers;  // item 4
    bool usb;        // item 5
    Made expected;
};

// Rows by bus type. A USB device other than a receiver needs item 5. A table receiver becomes a
// receiver bus only with item 4; with item 5 alone it is a plain device. 0x5BF0 lies inside the
// receiver range but is not a table row, so item 4 makes it plain. 0x5AFF and 0x5C00, just outside
// the range, are ignored even with item 4. Behind a receiver, item 4 is needed. Bluetooth needs
// item 0. BLE needs item 1, and item 0 does not stand in for it. Blepp is admitted with every item
// off.
const AdmissionCase kAdmission[] = {
    {"usb mouse, nothing on", devio::BusTypeUsb, pids::MouseApplication, false, false, false, false, Made::Ignored},
    {"usb mouse, item 5", devio::BusTypeUsb, pids::MouseApplication, false, false, false, true, Made::Plain},
    {"usb mouse, item 4 only", devio::BusTypeUsb, pids::MouseApplication, false, false, true, false, Made::Ignored},
    {"table receiver, item 5 only", devio::BusTypeUsb, pids::ReceiverQ620, false, false, false, true, Made::Plain},
    {"table receiver, nothing on", devio::BusTypeUsb, pids::ReceiverQ620, false, false, false, false, Made::Ignored},
    {"table receiver, item 4", devio::BusTypeUsb, pids::ReceiverQ620, false, false, true, false, Made::Receiver},
    {"table receiver, items 4 and 5", devio::BusTypeUsb, pids::ReceiverP4S6, false, false, true, true, Made::Receiver},
    {"receiver range off the table, item 4", devio::BusTypeUsb, 0x5BF0, false, false, true, false, Made::Plain},
    {"receiver range off the table, none", devio::BusTypeUsb, 0x5BF0, false, false, false, false, Made::Ignored},
    {"below the receiver range, item 4", devio::BusTypeUsb, 0x5AFF, false, false, true, false, Made::Ignored},
    {"above the receiver range, item 4", devio::BusTypeUsb, 0x5C00, false, false, true, false, Made::Ignored},
    {"behind a receiver, item 5 only", devio::BusTypeReceiver, pids::MouseApplication, false, false, false, true,
     Made::Ignored},
    {"behind a receiver, item 4", devio::BusTypeReceiver, pids::MouseApplication, false, false, true, false,
     Made::Plain},
    {"bluetooth, item 5 only", devio::BusTypeBluetooth, 0xB020, false, false, false, true, Made::Ignored},
    {"bluetooth, item 0", devio::BusTypeBluetooth, 0xB020, true, false, false, false, Made::Plain},
    {"ble by the pairing filter, item 0 only", devio::BusTypeBle, 0xB021, true, false, false, false, Made::Ignored},
    {"ble by the pairing filter, item 1", devio::BusTypeBle, 0xB021, false, true, false, false, Made::Plain},
    {"another bus type, nothing on", devio::BusTypeBlepp, 0xB022, false, false, false, false, Made::Plain},
};

// Runs every admission row against a fresh manager and checks the outcome through devices(), the
// device's open count and device_should_be_detected.
TEST_F(ManagerTest, AdmissionByBusTypeProductIdAndConfiguration)
{
    FakeReceivers receivers;
    for (const auto& c : kAdmission) {
        SCOPED_TRACE(c.what);
        // The manager and the library object are reset and taken again, so that no configuration
        // or device from the previous row carries over into this one.
        manager.reset();
        devio::cdevio.reset();
        manager = devio::cdevio.getimpl();
        manager->config_set(devio::ConfigBluetoothActive, c.bluetooth);
        manager->config_set(devio::ConfigBleActive, c.ble);
        manager->config_set(devio::ConfigReceivers, c.receivers);
        manager->config_set(devio::ConfigUsbDevices, c.usb);
        std::shared_ptr<sim::FakeHardwareDevice> hw;
        // The platform plugs one device with the row's product ID and bus type. hw keeps it so its
        // open count can be read afterwards.
        FakePlatform platform([&](FakeBus& bus, int) {
            hw = bus.plug(FakeDeviceInfo{"dev@1", c.pid, c.busType}, false);
        });
        // hw is checked only after this call, so the platform's plugging callback must have run by
        // the time devices() returns.
        const auto devices = manager->devices();
        ASSERT_TRUE(hw);
        // Each row, ignored ones included, expects the hardware to have been opened exactly once.
        EXPECT_EQ(hw->opens(), 1);
        // device_should_be_detected must agree with the admission outcome for every row.
        EXPECT_EQ(manager->device_should_be_detected(hw), c.expected != Made::Ignored);
        if (c.expected == Made::Ignored) {
            EXPECT_TRUE(devices.empty());
            continue;
        }
        ASSERT_EQ(devices.size(), 1u);
        auto receiver = std::dynamic_pointer_cast<FakeReceiverBus>(devices.front());
        EXPECT_EQ(receiver != nullptr, c.expected == Made::Receiver);
        EXPECT_EQ(std::dynamic_pointer_cast<devio::Device>(devices.front()) != nullptr, true);
    }
}

// Builds each receiver table product ID through makeDevice directly, with item 4 on, and checks
// the protocol and slot count of the bus it yields.
TEST_F(ManagerTest, EveryReceiverTableRowMakesItsReceiverBus)
{
    FakeReceivers receivers;
    // Expected protocol and slot count for each table product ID; for example ReceiverP12S7 gives
    // protocol 12 and 7 slots.
    const struct {
        int pid, protocol, slots;
    } rows[] = {
        {pids::ReceiverP4S6, 4, 6},    {pids::ReceiverP4S2, 4, 2},   {pids::ReceiverP10S2, 10, 2},
        {pids::ReceiverP12S1A, 12, 1}, {pids::ReceiverP12S7, 12, 7}, {pids::ReceiverP12S1B, 12, 1},
        {pids::ReceiverQ620, 13, 1},   {pids::ReceiverP4S1, 4, 1},
    };
    manager->config_set(devio::ConfigReceivers, true);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pid);
        // Every table product ID must lie within kReceiverPidFirst..kReceiverPidLast.
        EXPECT_GE(row.pid, DeviceManager::kReceiverPidFirst);
        EXPECT_LE(row.pid, DeviceManager::kReceiverPidLast);
        auto hw = sim::FakeHardwareDevice::create({"rx@1", row.pid});
        auto receiver = std::dynamic_pointer_cast<FakeReceiverBus>(manager->makeDevice(hw, devio::BusTypeUsb, row.pid));
        ASSERT_TRUE(receiver);
        EXPECT_EQ(receiver->protocol(), row.protocol);
        EXPECT_EQ(receiver->slots(), row.slots);
        // Another bus type makes a plain device even for a table product ID.
        auto plain = manager->makeDevice(hw, devio::BusTypeReceiver, row.pid);
        ASSERT_TRUE(plain);
        EXPECT_FALSE(std::dynamic_pointer_cast<FakeReceiverBus>(plain));
    }
    // Item 4 off: a plain device.
    manager->config_set(devio::ConfigReceivers, false);
    auto hw = sim::FakeHardwareDevice::create({"rx@2", pids::ReceiverQ620});
    EXPECT_FALSE(
        std::dynamic_pointer_cast<FakeReceiverBus>(manager->makeDevice(hw, devio::BusTypeUsb, pids::ReceiverQ620)));
}

TEST_F(ManagerTest, ReceiverWithoutReceiverBusFactoryBecomesAPlainDevice)
{
    // The library registers its receiver bus; this test runs without one.
    struct NoReceiverBus {
        // Installs a null receiver bus factory and keeps the old one. The destructor restores it
        // even when an ASSERT leaves the test early, so later tests still get a receiver bus.
        devio::ReceiverBusFactory previous = devio::setReceiverBusFactory(nullptr);
        ~NoReceiverBus() { devio::setReceiverBusFactory(std::move(previous)); }
    } noReceiverBus;
    FakePlatform platform([](FakeBus& bus, int) { bus.plug(FakeDeviceInfo{"rx@1", pids::ReceiverQ620}, false); });
    manager->config_set(devio::ConfigReceivers, true);
    const auto devices = manager->devices();
    ASSERT_EQ(devices.size(), 1u);
    // With no factory, the receiver is still listed, but not as an IHardwareBus.
    EXPECT_FALSE(std::dynamic_pointer_cast<devio::IHardwareBus>(devices.front()));
}

// Turning item 4 on removes both admitted devices and adds them back. The receiver comes first,
// then its paired device, then the USB mouse.
TEST_F(ManagerTest, SwitchingReceiversOnTurnsAPlainReceiverIntoAReceiverBus)
{
    // Slot index 0 yields the path suffix slot1, as the expected events show.
    FakeReceivers receivers([](FakeReceiverBus& bus) { bus.pair(0, pids::MouseApplication, false); });
    FakePlatform platform([](FakeBus& bus, int) {
        bus.plug(FakeDeviceInfo{"rx@1", pids::ReceiverQ620}, false);
        bus.plug(FakeDeviceInfo{"usb@1", pids::MouseApplication}, false);
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    ASSERT_EQ(manager->devices().size(), 2u);
    // While item 4 is off, no receiver bus is made.
    EXPECT_TRUE(receivers.made().empty());

    // config_set returns true here. drain then delivers the queued arrival and removal events
    // before they are compared.
    EXPECT_TRUE(manager->config_set(devio::ConfigReceivers, true));
    drain();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-rx@1", "-usb@1", "+rx@1", "+rx@1/slot1", "+usb@1"}));
    ASSERT_EQ(receivers.made().size(), 1u);
    EXPECT_EQ(paths_of(manager->devices_on_bus(receivers.made().front())), (std::vector<std::string>{"rx@1/slot1"}));
}

// A receiver on the platform bus with one paired device in slot 0.
class ReceiverTest : public ManagerTest {
protected:
    // failures goes to fail_devices. The tests pass -1 where the receiver's device list never
    // comes up. The factories are installed before item 4 is switched on, and the retry timer is
    // looked up last, so the receiver bus under test is the one made from these factories.
    void start(int failures)
    {
        receivers = std::make_unique<FakeReceivers>([failures](FakeReceiverBus& bus) {
            bus.pair(0, pids::MouseApplication, false);
            bus.fail_devices(failures);
        });
        platform = std::make_unique<FakePlatform>([](FakeBus& bus, int) {
            bus.plug(FakeDeviceInfo{"rx@1", pids::ReceiverQ620}, false);
        });
        manager->config_set(devio::ConfigReceivers, true);
        ASSERT_TRUE(subscribe(recorder));
        ASSERT_TRUE(errors.subscribe(source(), devio::DeliveryQueued));
        // The retry timer exists even when no failure is scheduled, but start(0) leaves it
        // unarmed.
        retry = timers.with_id(DeviceManager::kRetryTimerId);
        ASSERT_TRUE(retry);
        ASSERT_EQ(receivers->made().size(), 1u);
        receiver = receivers->made().front();
    }

    // Fires the retry timer until it is no longer armed; returns the rounds.
    int fire_all()
    {
        int rounds = 0;
        // fire() is false once the timer is no longer armed. drain runs after each firing so the
        // round's queued work is done before the next firing.
        while (retry->fire()) {
            drain();
            ++rounds;
        }
        return rounds;
    }

    void TearDown() override
    {
        // The fixture lets go of the receiver bus before the base teardown runs.
        receiver.reset();
        ManagerTest::TearDown();
    }

    ArrivalRecorder recorder;
    ErrorRecorder errors;
    std::unique_ptr<FakeReceivers> receivers;
    std::unique_ptr<FakePlatform> platform;
    std::shared_ptr<sim::ManualTimer> retry;
    std::shared_ptr<FakeReceiverBus> receiver;
};

TEST_F(ReceiverTest, ReadyReceiverListsItsPairedDevices)
{
    start(0);
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"rx@1", "rx@1/slot1"}));
    EXPECT_EQ(paths_of(manager->devices_on_bus(receiver)), (std::vector<std::string>{"rx@1/slot1"}));
    // A null bus has no devices on it.
    EXPECT_TRUE(manager->devices_on_bus(nullptr).empty());
    // With no failures, the retry timer is never started.
    EXPECT_FALSE(retry->armed());
    EXPECT_TRUE(retry->starts().empty());

    // A device paired later arrives; one unpaired leaves.
    std::shared_ptr<sim::FakeHardwareDevice> second;
    // Pairing slot index 1 yields the path suffix slot2. Pairing and unpairing run through
    // on_thread, and each is drained before the events are compared.
    on_thread([&] { second = receiver->pair(1, pids::MouseApplication); });
    drain();
    on_thread([&] { receiver->unpair(second); });
    drain();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"+rx@1/slot2", "-rx@1/slot2"}));
}

// Unplugging the receiver removes its paired device before the receiver itself. It also closes the
// paired hardware and leaves no PlugUnplug subscription on the bus.
TEST_F(ReceiverTest, UnpluggedReceiverTakesItsPairedDevicesFirst)
{
    start(0);
    auto bus = platform->bus();
    auto paired = std::dynamic_pointer_cast<sim::FakeHardwareDevice>(receiver->devices().front());
    on_thread([&] { bus->unplug(bus->present().front()); });
    drain();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-rx@1/slot1", "-rx@1"}));
    EXPECT_TRUE(receiver->isRemoved());
    EXPECT_GE(paired->closes(), 1);
    EXPECT_TRUE(manager->devices().empty());
    EXPECT_EQ(receiver->devio::Producer<devio::IHardwareBus::PlugUnplug>::subscriptions_total(), 0u);
}

TEST_F(ReceiverTest, WakeAsksReceiverBusesForTheirDevices)
{
    start(0);
    const int before = receiver->devices_calls();
    // devices() is called once more after power_change(false) and not again after
    // power_change(true).
    on_thread([&] { platform->bus()->power_change(false); });
    drain();
    EXPECT_EQ(receiver->devices_calls(), before + 1);
    on_thread([&] { platform->bus()->power_change(true); });
    drain();
    EXPECT_EQ(receiver->devices_calls(), before + 1);
}

// fail_devices(3): three rounds after delays of 2000, 8000 and 16000 ms, then the paired device
// arrives without any error report.
TEST_F(ReceiverTest, RetriesFollowTheScheduleUntilTheBusComesUp)
{
    start(3);
    // The receiver is a device at once; its paired devices wait.
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"rx@1"}));
    EXPECT_EQ(fire_all(), 3);
    EXPECT_EQ(retry->starts(), (std::vector<int>{2000, 8000, 16000}));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"+rx@1/slot1"}));
    EXPECT_TRUE(errors.errors().empty());

    // The schedule starts again from the beginning for the next receiver.
    receivers.reset();
    // The next receiver fails once. Its single round appends 2000, the first delay, to the starts
    // list.
    receivers = std::make_unique<FakeReceivers>([](FakeReceiverBus& bus) { bus.fail_devices(1); });
    on_thread([&] { platform->bus()->plug(FakeDeviceInfo{"rx@2", pids::ReceiverP4S6}); });
    drain();
    EXPECT_EQ(fire_all(), 1);
    EXPECT_EQ(retry->starts(), (std::vector<int>{2000, 8000, 16000, 2000}));
}

// A bus that never comes up gets nine rounds. The delay starts at 2000, then 8000, doubling up to
// 1024000. That makes ten devices() calls, the first attempt plus nine. Two errors follow: one
// from the bus and one from the manager.
TEST_F(ReceiverTest, RetriesGiveUpAfterNineRoundsWithTwoErrors)
{
    start(-1);
    EXPECT_EQ(fire_all(), 9);
    EXPECT_EQ(retry->starts(), (std::vector<int>{2000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 1024000}));
    EXPECT_EQ(receiver->devices_calls(), 10);
    const auto reported = errors.errors();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].where, "AmbrelBus");
    EXPECT_EQ(reported[1].where, "DeviceManager::addBus retry failed all attempts");
    for (const auto& e : reported) {
        EXPECT_EQ(e.code, devio::ErrAmbrelEnumeration);
        EXPECT_EQ(e.text, "Ambrel device enumeration failed after max retry attempts");
        EXPECT_EQ(e.sys, 0u);
    }
    // The receiver stays a device; nothing is retried any more.
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{"rx@1"}));
    EXPECT_FALSE(retry->armed());
}

TEST_F(ReceiverTest, ReceiverUnpluggedWhileWaitingIsNotRetried)
{
    start(-1);
    auto bus = platform->bus();
    // The receiver is unplugged while its first round is armed at 2000 ms.
    on_thread([&] { bus->unplug(bus->present().front()); });
    drain();
    const int calls = receiver->devices_calls();
    // The armed round still fires once, but the removed receiver is not asked again, nothing is
    // rearmed, and no error is reported.
    EXPECT_EQ(fire_all(), 1);
    EXPECT_EQ(receiver->devices_calls(), calls);
    EXPECT_EQ(retry->starts(), (std::vector<int>{2000}));
    EXPECT_TRUE(errors.errors().empty());
}

}  // namespace
}  // namespace mgrtest

namespace mgrtest {
namespace {

// The default timer (a devio::Timer firing on its own thread) with a
// shortened schedule: the rounds come through the run-loop queue.
TEST_F(ManagerTest, RetriesRunOnTheLibraryTimerWithAShortenedSchedule)
{
    struct DefaultTimers {
        // A null timer factory selects the library's default timer. The destructor restores the
        // previous factory when the test ends.
        devio::TimerFactory previous = devio::setTimerFactory(nullptr);
        ~DefaultTimers() { devio::setTimerFactory(std::move(previous)); }
    } defaultTimers;
    // With this schedule the test gives up after two rounds, as the call count below shows.
    manager->set_retry_schedule(4, 2);
    FakeReceivers receivers([](FakeReceiverBus& bus) { bus.fail_devices(-1); });
    FakePlatform platform([](FakeBus& bus, int) { bus.plug(FakeDeviceInfo{"rx@1", pids::ReceiverQ620}, false); });
    manager->config_set(devio::ConfigReceivers, true);
    ErrorRecorder errors;
    ASSERT_TRUE(errors.subscribe(source(), devio::DeliveryQueued));
    ArrivalRecorder recorder;
    ASSERT_TRUE(subscribe(recorder));
    // No fake timer is registered, because the default timer is in use.
    EXPECT_TRUE(timers.all().empty());
    // Queued work is drained until both error reports have arrived, since the rounds come from
    // another thread.
    ASSERT_TRUE(drain_until([&] { return errors.errors().size() == 2; }));
    ASSERT_EQ(receivers.made().size(), 1u);
    EXPECT_EQ(receivers.made().front()->devices_calls(), 3);  // the first attempt and two rounds
    EXPECT_EQ(errors.errors()[0].where, "AmbrelBus");
}

}  // namespace
}  // namespace mgrtest
