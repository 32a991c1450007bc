// The mouse behind its receiver end to end: the facade's device manager with
// configuration item 4, the real HID bus and transport over the simulated HID
// stack, the library's receiver bus over the receiver model, and device
// objects over the devices behind it.
#include "AmbrelBus.h"
#include "AmbrelDevice.h"
#include "Feature.h"
#include "Feature0003FirmwareInfo.h"
#include "HidFixture.h"
#include "IReceiver.h"
#include "ProductIds.h"
#include "sim/bus/ManualTimer.h"
#include "sim/models/CoreFeatures.h"
#include "sim/receiver/ReceiverModel.h"
#include "tests/devio_receiver/ReceiverFixture.h"

namespace hidtest {
namespace {

using devio::pids::MouseWireless;
using devio::pids::ReceiverQ620;

using rxtest::ConnectRecorder;
using rxtest::LockRecorder;

// Fixture for the receiver tests. SetUp installs short timeouts and pairs a simulated mouse into a
// simulated receiver, each test calls arrive() to get both device objects, and TearDown releases
// subscriptions and handles before the base fixture tears the simulated world down.
class ReceiverEndToEnd : public HidTest {
protected:
    // The settings become defaults before any device object exists, so every object the manager
    // builds afterwards uses the short command timeouts.
    void SetUp() override
    {
        HidTest::SetUp();
        devio::Device::set_default_settings(fastSettings());
        devio::MacOSDevice::setDefaultCommandTimeoutMs(fastSettings().commandTimeoutMs);
        devio::AmbrelBusSettings bus;
        // The receiver bus waits this settle period after an arrival; its commands to paired
        // devices use the same short timeout as direct devices.
        bus.arrivalSettleMs = 100;
        bus.pairedCommandTimeoutMs = fastSettings().commandTimeoutMs;
        devio::AmbrelBus::set_default_settings(bus);
        // The receiver configuration must be on before the manager starts matching; otherwise the
        // receiver bus and the mouse behind it would not be reported.
        ASSERT_TRUE(devio::cdevio.config_set(devio::ConfigReceivers, true));

        // The receiver of the mouse, with the mouse in slot 0 (device number 1).
        receiver = std::make_shared<sim::ReceiverModel>(sim::ReceiverModel::Options{});
        // The model answers the HID++ requests sent to the mouse; the test keeps it to compare its
        // firmware entities with what the device object reads.
        mouseModel = std::make_shared<sim::CoreDevice>(true);
        auto slot = sim::PairedDevice::hidpp20Device(mouseModel, MouseWireless);
        slot.protocol = 13;  // the receiver table's protocol of this receiver
        slot.name = "Vorth Lumisk";
        // Device number 1 is the slot number that setLink, unpair and isPaired use in the tests
        // below.
        receiver->pair(1, slot);
    }

    // The order matters: the arrival log is detached first so no event lands while objects are
    // released, and the lock subscription is dropped while rx still exists.
    void TearDown() override
    {
        arrivals.detach();
        arrivals.forget();
        // rx stays null when a test never called arrive() or reset it itself, so there may be
        // nothing to unsubscribe.
        if (rx)
            locks.unsubscribe(std::shared_ptr<devio::IReceiver>(rx));
        locks.log.clear();  // its entries hold the receiver
        mouse.reset();
        rx.reset();
        // Restores the receiver bus defaults so the short settle and timeout values do not carry
        // into later tests.
        devio::AmbrelBus::set_default_settings(devio::AmbrelBusSettings{});
        HidTest::TearDown();
    }

    // Must run before plugReceiver, or the receiver's and the mouse's arrivals would happen before
    // the log listens.
    void start() { ASSERT_TRUE(arrivals.attach(manager, devio::DeliveryQueued)); }
    // node keeps the simulated plug ID; pathOf(node) gives the receiver's path, and the mouse's
    // path is that plus ":0" for slot 0.
    void plugReceiver() { node = world->plug(sim::ReceiverModel::spec(ReceiverQ620), receiver); }

    // The receiver and the mouse, as their arrivals announced them.
    void arrive()
    {
        start();
        plugReceiver();
        // The receiver is logged before the mouse, so arrivals.last() below is the mouse and the
        // manager's first device is the receiver.
        ASSERT_TRUE(pumpUntil([&] { return arrivals.log.size() >= 2; }));
        ASSERT_EQ(arrivals.log.values(), (std::vector<std::string>{"+5b07", "+4e20"}));
        mouse = std::dynamic_pointer_cast<devio::Device>(arrivals.last());
        rx = std::dynamic_pointer_cast<devio::AmbrelBus>(manager->devices().front());
        ASSERT_TRUE(mouse && rx);
    }

    // The feature is looked up through its typed interface and then cast to the Feature base that
    // set_pending and set_configured take; either step failing gives null.
    std::shared_ptr<devio::Feature> firmwareFeature()
    {
        return std::dynamic_pointer_cast<devio::Feature>(mouse->feature<devio::IFeature0003FirmwareInfo>());
    }

    std::shared_ptr<sim::ReceiverModel> receiver;
    std::shared_ptr<sim::CoreDevice> mouseModel;
    // Zero until plugReceiver stores the simulated node's ID.
    uint64_t node = 0;
    ArrivalLog arrivals;
    LockRecorder locks;
    std::shared_ptr<devio::Device> mouse;
    std::shared_ptr<devio::AmbrelBus> rx;
};

// Checks identity, paths, the shared lock and firmware data read through the receiver, then every
// access the receiver model logged: only device index 0xFF or the mouse's number 1 may appear.
TEST_F(ReceiverEndToEnd, ReceiverAndMouseArriveAndTheMouseAnswersThroughIt)
{
    arrive();
    EXPECT_EQ(rx->path(), pathOf(node));
    EXPECT_EQ(mouse->path(), pathOf(node) + ":0");
    EXPECT_EQ(mouse->bus_type(), devio::BusTypeReceiver);
    EXPECT_EQ(mouse->receiver(), std::shared_ptr<devio::IReceiver>(rx));
    EXPECT_EQ(mouse->name(), "Vorth Lumisk");
    // The receiver and the device behind it share one cross-process lock.
    EXPECT_EQ(mouse->lock_name(), rx->lock_name());
    // rfind with start position 0 only matches at the front, so this checks that the lock name
    // starts with the prefix.
    EXPECT_EQ(rx->lock_name().rfind("USB_Receiver@", 0), 0u) << rx->lock_name();

    auto fw = mouse->feature<devio::IFeature0003FirmwareInfo>();
    ASSERT_TRUE(fw) << "error " << devio::errcode;
    for (const auto& entity : mouseModel->firmware->entities()) {
        std::string prefix;
        unsigned short version = 0, build = 0;
        unsigned rdnf = 0;
        // Each firmware entity of the model is asked for by its type; the last output is not
        // requested and rdnf is read but not compared.
        ASSERT_TRUE(fw->GetFwVersionInfo(entity.type, &prefix, &version, &build, &rdnf, nullptr))
            << "error " << devio::errcode;
        EXPECT_EQ(prefix, entity.prefix);
        EXPECT_EQ(version, entity.version);
        EXPECT_EQ(build, entity.build);
    }
    // Every request of the mouse reached the receiver with its device number.
    for (const auto& access : receiver->accesses())
        EXPECT_TRUE(access.deviceIndex == 0xFF || access.deviceIndex == 0x01) << int(access.deviceIndex);
}

// Switching the link of slot 1 off and on should give exactly one disconnect and then one connect
// event, without removing the device.
TEST_F(ReceiverEndToEnd, LinkDownAndUpDisconnectsAndConnectsTheMouse)
{
    arrive();
    ConnectRecorder connects;
    ASSERT_TRUE(connects.subscribe(mouse, devio::DeliveryQueued));
    ASSERT_TRUE(mouse->connected());
    receiver->setLink(1, false);
    ASSERT_TRUE(pumpUntil([&] { return connects.events().size() == 1; }));
    EXPECT_FALSE(mouse->connected());
    receiver->setLink(1, true);
    ASSERT_TRUE(pumpUntil([&] { return connects.events().size() == 2; }));
    EXPECT_EQ(connects.events(), (std::vector<std::string>{"disconnect", "connect0"}));
    EXPECT_TRUE(mouse->connected());
    // Neither left the bus.
    EXPECT_EQ(arrivals.log.size(), 2u);
    connects.unsubscribe(mouse);
}

// Marking the firmware feature pending and then configured is expected to show in the receiver
// model's flags and pending registers.
TEST_F(ReceiverEndToEnd, ConfigurationSetsTheReceiversRegisters)
{
    arrive();
    auto feature = firmwareFeature();
    ASSERT_TRUE(feature);
    ASSERT_TRUE(mouse->set_pending(feature));
    EXPECT_EQ(receiver->flagsRegister(), (std::array<Byte, 3>{0, 0x09, 0}));
    // The pending register's first byte holds 0x01 after set_pending; set_configured then leaves
    // the flags register as it was.
    EXPECT_EQ(receiver->pendingRegister(), (std::array<Byte, 3>{0x01, 0, 0}));
    ASSERT_TRUE(mouse->set_configured(feature));
    EXPECT_EQ(receiver->flagsRegister(), (std::array<Byte, 3>{0, 0x09, 0}));
}

// Opening and closing the pairing lock each yield one event, with immediate delivery; the changes
// lambda checks every entry names rx and reduces entries to (state, error) pairs.
TEST_F(ReceiverEndToEnd, PairingLockChangesAreEvents)
{
    arrive();
    ASSERT_TRUE(locks.subscribe(std::shared_ptr<devio::IReceiver>(rx), devio::DeliveryImmediate));
    auto changes = [&] {
        std::vector<std::pair<Byte, Byte>> out;
        for (const auto& c : locks.log.values()) {
            EXPECT_EQ(c.receiver, std::shared_ptr<devio::IDevice>(rx));
            out.emplace_back(c.state, c.error);
        }
        return out;
    };
    ASSERT_TRUE(rx->open_lock());
    ASSERT_TRUE(pumpUntil([&] { return changes().size() == 1; }));
    ASSERT_TRUE(rx->close_lock());
    ASSERT_TRUE(pumpUntil([&] { return changes().size() == 2; }));
    // State 1 after open_lock and 0 after close_lock, both with error 0; the model's lock ends
    // closed.
    EXPECT_EQ(changes(), (std::vector<std::pair<Byte, Byte>>{{1, 0}, {0, 0}}));
    EXPECT_FALSE(receiver->lockOpen());
}

// Unpairing slot 1 removes the mouse: a third log entry "-4e20" and a manager holding only the
// receiver.
TEST_F(ReceiverEndToEnd, UnpairedMouseIsRemoved)
{
    arrive();
    ASSERT_TRUE(rx->unpair(1));
    ASSERT_TRUE(pumpUntil([&] { return arrivals.log.size() == 3; }));
    EXPECT_EQ(arrivals.log.values().back(), "-4e20");
    EXPECT_FALSE(receiver->isPaired(1));
    EXPECT_EQ(manager->devices().size(), 1u);
}

TEST_F(ReceiverEndToEnd, UnpluggedReceiverTakesTheMouseFirst)
{
    arrive();
    // The test's own handles are dropped first so the manager can end with no devices once the
    // receiver is unplugged.
    mouse.reset();
    rx.reset();
    arrivals.forget();
    ASSERT_TRUE(world->unplug(node));
    ASSERT_TRUE(pumpUntil([&] { return arrivals.log.size() == 4; }));
    // The mouse's removal is logged before the receiver's.
    EXPECT_EQ(arrivals.log.values(), (std::vector<std::string>{"+5b07", "+4e20", "-4e20", "-5b07"}));
    EXPECT_TRUE(manager->devices().empty());
}

// With the mouse configured, destroying the manager and resetting the facade should clear the 0x08
// bit of the flags register's middle byte, 0x09 becoming 0x01.
TEST_F(ReceiverEndToEnd, DestroyedManagerClearsSoftwarePresent)
{
    arrive();
    auto feature = firmwareFeature();
    ASSERT_TRUE(feature);
    ASSERT_TRUE(mouse->set_configured(feature));
    ASSERT_EQ(receiver->flagsRegister(), (std::array<Byte, 3>{0, 0x09, 0}));
    // Every reference the test holds is released first, so manager.reset() and cdevio.reset() are
    // what end the objects.
    feature.reset();
    mouse.reset();
    rx.reset();
    arrivals.detach();
    arrivals.forget();
    manager.reset();
    devio::cdevio.reset();
    EXPECT_EQ(receiver->flagsRegister(), (std::array<Byte, 3>{0, 0x01, 0}));
}

// The receiver appears at once, but reading the mouse's count fails twice; the manager's retry
// timer, fired by hand here, gets the mouse on the second retry.
TEST_F(ReceiverEndToEnd, MouseArrivesOnTheSecondRetryRound)
{
    sim::ManualTimers timers;
    // The count read refused twice, with a code the device object does not retry.
    receiver->addFault(sim::RegisterFault::error(sim::Hpp10Error::InvalidValue).on(0x02, 0x81).count(2));
    start();
    plugReceiver();
    ASSERT_TRUE(pumpUntil([&] { return arrivals.log.size() == 1; }));
    // ManualTimers replaces real timers for this scope, so the retry timer only runs when the test
    // calls fire().
    auto retry = timers.with_id(devio::DeviceManager::kRetryTimerId);
    ASSERT_TRUE(retry);
    ASSERT_TRUE(pumpUntil([&] { return retry->armed(); }));
    ASSERT_TRUE(retry->fire());
    ASSERT_TRUE(pumpUntil([&] { return retry->armed(); }));
    EXPECT_EQ(arrivals.log.values(), std::vector<std::string>{"+5b07"});
    ASSERT_TRUE(retry->fire());
    ASSERT_TRUE(pumpUntil([&] { return arrivals.log.size() == 2; }));
    EXPECT_EQ(arrivals.log.values(), (std::vector<std::string>{"+5b07", "+4e20"}));
    // The retry was armed twice, first with 2000 ms and then with 8000 ms.
    EXPECT_EQ(retry->starts(), (std::vector<int>{2000, 8000}));
    // Three reads of the register: the two refused by the fault and the one that succeeded.
    EXPECT_EQ(receiver->accessCount(0x81, 0x02), 3u);
}

}  // namespace
}  // namespace hidtest
