// Configuration items, software ID, random numbers, unreported errors and the
// shutdown of the library.
#include <cstdlib>
#include <thread>

#include "ManagerFixture.h"
#include "ProductIds.h"
#include "Random.h"
#include "sim/bus/FakeReceiverBus.h"

namespace mgrtest {
namespace {

using devio::ConfigItem;

TEST_F(ManagerTest, ConfigurationDefaultsAndValues)
{
    // Expected defaults of items 0 to 8, in item order.
    const bool defaults[9] = {false, false, true, false, false, false, false, true, false};
    for (int item = 0; item <= 8; ++item) {
        SCOPED_TRACE(item);
        // Starting from the opposite value proves that the call wrote the result.
        bool value = !defaults[item];
        EXPECT_TRUE(manager->config_default(static_cast<ConfigItem>(item), &value));
        EXPECT_EQ(value, defaults[item]);
        value = !defaults[item];
        EXPECT_TRUE(manager->config_get(static_cast<ConfigItem>(item), &value));
        EXPECT_EQ(value, defaults[item]);
        // A null result pointer is accepted and the call still succeeds.
        EXPECT_TRUE(manager->config_get(static_cast<ConfigItem>(item), nullptr));
    }
    // Item 6 is the transport's process-wide flag.
    EXPECT_TRUE(manager->config_set(devio::ConfigDisableCccd, true));
    EXPECT_TRUE(devio::g_disable_cccd.load());
    devio::g_disable_cccd = false;
    bool value = true;
    manager->config_get(devio::ConfigDisableCccd, &value);
    EXPECT_FALSE(value);
}

TEST_F(ManagerTest, InvalidConfigurationItemFailsWith76)
{
    // Items below 0 or above 8 fail on all three calls with ErrInvalidConfigItem.
    for (int item : {-1, 9, 100}) {
        SCOPED_TRACE(item);
        bool value = true;
        // errcode is cleared before each call so the check sees only that call's error.
        devio::clearError();
        EXPECT_FALSE(manager->config_get(static_cast<ConfigItem>(item), &value));
        EXPECT_EQ(devio::errcode, devio::ErrInvalidConfigItem);
        EXPECT_TRUE(value);  // untouched
        devio::clearError();
        EXPECT_FALSE(manager->config_default(static_cast<ConfigItem>(item), &value));
        EXPECT_EQ(devio::errcode, devio::ErrInvalidConfigItem);
        devio::clearError();
        EXPECT_FALSE(manager->config_set(static_cast<ConfigItem>(item), false));
        EXPECT_EQ(devio::errcode, devio::ErrInvalidConfigItem);
    }
}

TEST_F(ManagerTest, SoftwareIdIsChosenOncePerManagerBetween10And14)
{
    // The first read picks an ID between 10 and 14; later reads return the same one.
    const auto id = manager->swid();
    EXPECT_GE(id, 10u);
    EXPECT_LE(id, 14u);
    EXPECT_EQ(manager->swid(), id);
    for (int i = 0; i < 20; ++i) {
        // Passing 0 makes the manager pick a new ID, again within 10 to 14.
        manager->swid(0);
        const auto again = manager->swid();
        EXPECT_GE(again, 10u);
        EXPECT_LE(again, 14u);
    }
    // 0x1B reads back as 0x0B.
    manager->swid(0x1B);
    EXPECT_EQ(manager->swid(), 0x0Bu);
}

TEST_F(ManagerTest, RandomNumbersComeFromOneGuardedGeneratorSeededOnce)
{
    // The manager seeded it already; nothing seeds it again.
    EXPECT_FALSE(devio::seed_random_once(1));
    std::vector<std::thread> threads;
    std::atomic<int> outOfRange{0};
    for (int t = 0; t < 4; ++t) {
        // Four threads draw 2000 numbers each while the main thread reads the software ID; any
        // negative result counts as a failure.
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const int n = devio::random_number();
                if (n < 0)
                    ++outOfRange;
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        (void)manager->swid();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(outOfRange.load(), 0);
}

TEST_F(ManagerTest, UnreportedErrorCarriesWhereCodeTextAndSystemValue)
{
    ErrorRecorder errors;
    // Immediate delivery, so each report can be checked right after the call.
    ASSERT_TRUE(errors.subscribe(source(), devio::DeliveryImmediate));
    devio::clearError();
    // With no error pending, the report sends nothing.
    manager->report_unreported_error("nothing pending");
    EXPECT_TRUE(errors.errors().empty());

    // The report carries the place given, the error code, its text and the system value 0x2A
    // passed to setError.
    devio::setError(devio::ErrAmbrelEnumeration, 0x2A, "Ambrel device enumeration failed after max retry attempts");
    manager->report_unreported_error("here");
    devio::setError(devio::NoResponse);
    // An error set without text is reported with empty text.
    manager->report_unreported_error("there");
    const auto reported = errors.errors();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].where, "here");
    EXPECT_EQ(reported[0].code, devio::ErrAmbrelEnumeration);
    EXPECT_EQ(reported[0].text, "Ambrel device enumeration failed after max retry attempts");
    EXPECT_EQ(reported[0].sys, 0x2Au);
    EXPECT_EQ(reported[1].where, "there");
    EXPECT_EQ(reported[1].text, "");
    EXPECT_EQ(devio::errcode, devio::NoResponse);  // not cleared
}

TEST_F(ManagerTest, QueuedUnreportedErrorKeepsItsPlace)
{
    ErrorRecorder errors;
    // Queued delivery holds the report until drain.
    ASSERT_TRUE(errors.subscribe(source(), devio::DeliveryQueued));
    devio::setError(devio::NotConnected);
    {
        std::string where = "a place that goes away";
        manager->report_unreported_error(where.c_str());
        where.assign(where.size(), 'x');
    }
    drain();
    ASSERT_EQ(errors.errors().size(), 1u);
    EXPECT_EQ(errors.errors()[0].where, "a place that goes away");
}

// A direct subscriber of the facade: an event interface, not a Subscriber, so
// it is recorded in no set of producers and unsubscribes itself.
struct DirectArrivals : devio::IDeviceManager::ArrivalRemoval {
    // Records arrivals as "+path" and removals as "-path".
    void onDeviceArrival(std::shared_ptr<devio::IDevice> device) override { events.push_back("+" + device->path()); }
    void onDeviceRemoval(std::shared_ptr<devio::IDevice> device) override { events.push_back("-" + device->path()); }
    std::vector<std::string> events;
};

// A facade of its own: shutdown_for_dll cannot be undone on devio::cdevio.
TEST_F(ManagerTest, FacadeManualSubscriptionAndWhatShutdownForDllLeaves)
{
    // Every bus the platform creates gets one mouse plugged at usb@1.
    sim::FakePlatform platform([](sim::FakeBus& bus, int) {
        bus.plug(sim::FakeDeviceInfo{"usb@1", devio::pids::MouseApplication}, false);
    });
    devio::CDevio facade;
    ASSERT_TRUE(facade.config_set(devio::ConfigUsbDevices, true));
    DirectArrivals direct;
    ASSERT_TRUE(facade.manual_subscribe(&direct, devio::DeliveryImmediate));  // starts the buses
    EXPECT_EQ(platform.busses().size(), 1u);
    EXPECT_TRUE(facade.config_set(devio::ConfigBluetoothActive, true));  // restart: removal, then arrival
    EXPECT_EQ(direct.events, (std::vector<std::string>{"-usb@1", "+usb@1"}));

    ErrorRecorder errors;
    ASSERT_TRUE(errors.subscribe(facade, devio::DeliveryImmediate));
    // After shutdown_for_dll, new subscriptions through the facade fail with ErrShutDown.
    facade.shutdown_for_dll();
    DirectArrivals late;
    devio::clearError();
    EXPECT_FALSE(facade.manual_subscribe(&late, devio::DeliveryImmediate));
    EXPECT_EQ(devio::errcode, devio::ErrShutDown);
    // The error report and manual_unsubscribe still reach the manager.
    devio::setError(devio::NoResponse);
    facade.report_unreported_error("after shutdown_for_dll");
    ASSERT_EQ(errors.errors().size(), 1u);
    EXPECT_EQ(errors.errors()[0].where, "after shutdown_for_dll");
    // The manager behind the facade is still reachable, and its arrival producer still counts the
    // direct subscriber.
    auto kept = facade.get_existing_impl();
    ASSERT_TRUE(kept);
    auto& arrivals = static_cast<devio::Producer<devio::IDeviceManager::ArrivalRemoval>&>(*kept);
    EXPECT_EQ(arrivals.subscriptions_total(), 1u);
    facade.manual_unsubscribe(&direct);
    EXPECT_EQ(arrivals.subscriptions_total(), 0u);
    // The test's reference to the manager is released before facade.shutdown.
    kept.reset();
    facade.shutdown();
}

// The manager follows its own active state through a subscription to itself;
// one that is not shared-owned cannot make it and reports that once.
TEST_F(ManagerTest, SelfSubscriptionFailureOfSetActiveIsReportedOnce)
{
    struct Errors : devio::IDeviceManager::UnreportedError {
        void onUnreportedError(const char* w, devio::ErrorCode c, const char* t, unsigned long) override
        {
            where.push_back(w ? w : "");
            code = c;
            text = t ? t : "";
        }
        std::vector<std::string> where;
        devio::ErrorCode code = 0;
        std::string text;
    } errors;
    struct Active : devio::IDeviceManager::ActiveChanged {
        void onActiveChanged(bool active) override { seen.push_back(active); }
        std::vector<bool> seen;
    } active;
    {
        devio::DeviceManager unshared;
        auto& errorProducer = static_cast<devio::Producer<devio::IDeviceManager::UnreportedError>&>(unshared);
        auto& activeProducer = static_cast<devio::Producer<devio::IDeviceManager::ActiveChanged>&>(unshared);
        ASSERT_TRUE(errorProducer.manual_subscribe(&errors, devio::DeliveryImmediate));
        ASSERT_TRUE(activeProducer.manual_subscribe(&active, devio::DeliveryImmediate));
        // A manager on the stack is not shared-owned, so its self-subscription fails; two
        // set_active calls still yield a single error report.
        unshared.set_active(false);
        unshared.set_active(true);
        // Both subscriptions are removed before the manager leaves the block.
        errorProducer.manual_unsubscribe(&errors);
        activeProducer.manual_unsubscribe(&active);
    }
    EXPECT_EQ(errors.where,
              std::vector<std::string>{"DeviceManager::set_active subscribe(IDeviceManager::ActiveChanged)"});
    EXPECT_EQ(errors.code, devio::ErrSubscribeCast);
    EXPECT_EQ(errors.text, "dynamic pointer cast in subscribe failed");
    EXPECT_EQ(active.seen, (std::vector<bool>{false, true}));  // the events still go out
}

// Shutting the library down cannot be undone, so it runs in a child process.
int shutdown_in_child()
{
    int failures = 0;
    // Counts failed checks instead of asserting, since the result leaves the child only as its
    // exit code.
    auto check = [&](bool ok) { failures += ok ? 0 : 1; };
    sim::ManualTimers timers;
    std::shared_ptr<sim::FakeHardwareDevice> mouse;
    std::shared_ptr<sim::FakeReceiverBus> receiver;
    std::shared_ptr<sim::FakeHardwareDevice> paired;
    // Each receiver bus that is made gets a mouse paired in slot 0.
    sim::FakeReceivers receivers(
        [&](sim::FakeReceiverBus& bus) { paired = bus.pair(0, devio::pids::MouseApplication, false); });
    sim::FakePlatform platform([&](sim::FakeBus& bus, int) {
        mouse = bus.plug(sim::FakeDeviceInfo{"usb@1", devio::pids::MouseApplication}, false);
        bus.plug(sim::FakeDeviceInfo{"rx@1", devio::pids::ReceiverQ620}, false);
    });
    devio::cdevio.config_set(devio::ConfigUsbDevices, true);
    devio::cdevio.config_set(devio::ConfigReceivers, true);
    ArrivalRecorder recorder;
    check(recorder.subscribe(devio::cdevio, devio::DeliveryImmediate));
    // Three devices: the USB mouse, the receiver and the mouse paired to it.
    check(devio::cdevio.devices().size() == 3);
    receiver = receivers.made().empty() ? nullptr : receivers.made().front();
    check(receiver != nullptr);

    devio::cdevio.shutdown();
    // Every device was uninitialised (its hardware device closed), and no
    // removal was announced.
    check(mouse && mouse->closes() >= 1);
    check(paired && paired->closes() >= 1);
    check(receiver && receiver->isRemoved());
    check(recorder.events().empty());
    check(platform.bus() && platform.bus()->subscriptions_total() == 0);
    devio::clearError();
    check(devio::cdevio.devices().empty() && devio::errcode == devio::ErrShutDown);
    // After shutdown the software ID reads 15, the manager is inactive and has no implementation.
    check(devio::cdevio.swid() == 15);
    check(!devio::cdevio.is_active());
    check(!devio::cdevio.getimpl());
    return failures;
}

TEST(ManagerShutdownDeathTest, ShutdownUninitialisesEveryDeviceWithoutAnnouncingRemovals)
{
    // The threadsafe style runs the test binary again for the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child with the failure count and without running exit handlers or static
    // destructors, so exit code 0 means every check passed.
    EXPECT_EXIT(std::_Exit(shutdown_in_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mgrtest
