// The receiver bus on the device manager: notifications, enumeration,
// arrivals and removals, register 0x00, activity, session changes, shutdown.
#include "ReceiverFixture.h"

namespace rxtest {
namespace {

using devio::AmbrelBus;
using sim::RegisterFault;

// Every report the bus's device object passed on.
class ReportRecorder : public devio::Subscriber<devio::IDevice::Report> {
public:
    // Keeps the report bytes only; the length, index and report type arguments are ignored, so
    // each case can compare the first logged report with the bytes it sent.
    void onReport(const Bytes& report, unsigned, unsigned, devio::IDevice::ReportType) override { log.add(report); }
    mgrtest::EventLog<Bytes> log;
};

// One raw report from the receiver model and what it should cause: the arrival and removal events,
// the lock changes as (state, error) pairs, and whether the bus answers with one GET of register
// 0x00.
struct NotificationCase {
    const char* what;
    Bytes report;
    // Built from each recorder event by its sign and the last character of its path; for example,
    // an arrival of slot_path(1) becomes "+1". This works only while slot numbers stay single
    // digits.
    std::vector<std::string> events;  // arrivals and removals, by slot: "+1", "-1"
    std::vector<std::pair<Byte, Byte>> locks;
    bool restoresRegisterZero;
};

TEST_F(ReceiverTest, NotificationsAreTakenOnlyWhenTheyAddressTheReceiversSlots)
{
    // Two slots on protocol 4. Device numbers 1 and 2 address the slots, so 0x00 and 0x03 fall
    // outside them. Device number 2 appears as slot_path(1), as the first case shows.
    make_receiver(pids::ReceiverP4S2, 2, 4);
    start();
    auto rx = bus();
    ASSERT_TRUE(rx);
    // Held by the fixture member so that TearDown resets it after the test.
    lock_recorder = std::make_unique<LockRecorder>();
    ASSERT_TRUE(lock_recorder->subscribe(std::shared_ptr<devio::IReceiver>(rx), devio::DeliveryImmediate));
    ReportRecorder reports;
    // Immediate delivery records each report while it is being handled, so the log can be read
    // right after settle().
    ASSERT_TRUE(reports.subscribe(std::shared_ptr<devio::IDevice>(rx), devio::DeliveryImmediate));

    // In these reports byte 1 is the device index and byte 2 the sub-ID. Byte 3 of an arrival must
    // equal the receiver's protocol (0x04 here), a removal must carry 0x02 in byte 3, and a lock
    // change takes bytes 3 and 4 as state and error: for example, {.., 0x4A, 0x00, 0x03} gives
    // {0x00, 0x03}. Only an echo of register 0x00 addressed to 0xFF triggers a read.
    const NotificationCase cases[] = {
        {"arrival in slot 1", {0x10, 0x02, 0x41, 0x04, 0x00, 0x20, 0x4E}, {"+1"}, {}, false},
        {"another protocol", {0x10, 0x01, 0x41, 0x0D, 0x00, 0x20, 0x4E}, {}, {}, false},
        {"device number 0", {0x10, 0x00, 0x41, 0x04, 0x00, 0x20, 0x4E}, {}, {}, false},
        {"device number above the slots", {0x10, 0x03, 0x41, 0x04, 0x00, 0x20, 0x4E}, {}, {}, false},
        {"too short", {0x10, 0x01, 0x41, 0x04, 0x00, 0x20}, {}, {}, false},
        {"removal with byte 3 not 0x02", {0x10, 0x02, 0x40, 0x01, 0, 0, 0}, {}, {}, false},
        {"removal", {0x10, 0x02, 0x40, 0x02, 0, 0, 0}, {"-1"}, {}, false},
        {"lock change from the receiver", {0x10, 0xFF, 0x4A, 0x01, 0x00, 0, 0}, {}, {{0x01, 0x00}}, false},
        {"lock change from any index",
         {0x11, 0x01, 0x4A, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {},
         {{0x00, 0x03}},
         false},
        {"register 0 written", {0x10, 0xFF, 0x80, 0x00, 0, 0, 0}, {}, {}, true},
        {"register 2 written", {0x10, 0xFF, 0x80, 0x02, 0, 0, 0}, {}, {}, false},
        {"register 0 echo for a device index", {0x10, 0x01, 0x80, 0x00, 0, 0, 0}, {}, {}, false},
    };
    // The logs are cleared for each case, so every expectation covers only the report this case
    // sends.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        lock_recorder->log.clear();
        reports.log.clear();
        // This is a baseline, so the restoring read counts as a difference of exactly one.
        const std::size_t gets = count(0x81, 0x00);
        model->send(c.report);
        settle();
        std::vector<std::string> events;
        for (const auto& e : recorder.events())
            events.push_back(e.substr(0, 1) + e.substr(e.size() - 1));
        EXPECT_EQ(events, c.events);
        const auto locks = lock_recorder->log.values();
        // Asserted rather than expected, so the indexed loop below cannot run past either vector.
        ASSERT_EQ(locks.size(), c.locks.size());
        for (std::size_t i = 0; i < locks.size(); ++i) {
            // Each lock change names the receiver's own device object, not a paired device.
            EXPECT_EQ(locks[i].receiver, std::shared_ptr<devio::IDevice>(rx));
            EXPECT_EQ(locks[i].state, c.locks[i].first);
            EXPECT_EQ(locks[i].error, c.locks[i].second);
        }
        EXPECT_EQ(count(0x81, 0x00) - gets, c.restoresRegisterZero ? 1u : 0u);
        // Whatever the bus makes of it, the device object sees every report
        // (the restoring read's answer comes after it).
        const auto seen = reports.log.values();
        // When register 0x00 is restored, the answer to the GET is the second report, so front()
        // is still the report that was sent.
        ASSERT_EQ(seen.size(), c.restoresRegisterZero ? 2u : 1u);
        EXPECT_EQ(seen.front(), c.report);
    }
    // Both subscriptions end here because `reports` is a local that goes out of scope with the
    // test.
    reports.unsubscribe(rx);
    lock_recorder->unsubscribe(rx);
}

TEST_F(ReceiverTest, ReceiverAndPairedDevicesArriveThroughTheManager)
{
    make_receiver(pids::ReceiverP4S2, 2, 4);
    // Device number 2 is listed as slot_path(1). Its bus_port below is 2, the number it was paired
    // under.
    pair_mouse(2);
    start();
    EXPECT_EQ(paths_of(manager->devices()), (std::vector<std::string>{receiver_path(), slot_path(1)}));
    auto rx = bus();
    ASSERT_TRUE(rx);
    // Notifications were switched on first, then the devices were listed.
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0x00, 0x01, 0x00}));
    // One SET of register 2 is one enumeration request; later tests count scans the same way.
    EXPECT_EQ(count(0x80, 0x02), 1u);
    EXPECT_TRUE(errors.errors().empty());

    auto mouse = device_at(slot_path(1));
    ASSERT_TRUE(mouse);
    EXPECT_EQ(mouse->receiver(), std::shared_ptr<devio::IReceiver>(rx));
    EXPECT_EQ(rx->paired_devices(), std::vector<std::shared_ptr<devio::IDevice>>{mouse});
    EXPECT_EQ(manager->devices_on_bus(rx), std::vector<std::shared_ptr<devio::IDevice>>{mouse});
    EXPECT_EQ(mouse->bus_type(), devio::BusTypeReceiver);
    EXPECT_EQ(mouse->bus_port(), 2);
    EXPECT_EQ(mouse->pid(), pids::MouseWireless);
    EXPECT_EQ(mouse->name(), "Mouse 2");
    // This matches the ReceiverP4S2 row of the table test below.
    EXPECT_EQ(rx->pairing_method(), 1);

    // The mouse answers through the receiver.
    auto firmware = mouse->feature<devio::IFeature0003FirmwareInfo>();
    // devio::errcode is streamed only when the feature is missing, to show why.
    ASSERT_TRUE(firmware) << "error " << devio::errcode;
    std::string version;
    EXPECT_TRUE(firmware->GetFwFormattedVersion(&version));
    EXPECT_FALSE(version.empty());
    // The receiver's own device object has no feature table: its register
    // addresses are never rewritten with a software ID.
    EXPECT_FALSE(rx->feature_by_id(devio::IFeature0003FirmwareInfo::FeatureId));
    EXPECT_EQ(rx->features().size(), 0u);
}

TEST_F(ReceiverTest, PairingMethodOfTheTableRows)
{
    const struct {
        int pid, protocol, slots, method;
    } rows[] = {
        {pids::ReceiverP4S6, 4, 6, 0},    {pids::ReceiverP4S2, 4, 2, 1},   {pids::ReceiverP10S2, 10, 2, 1},
        {pids::ReceiverP12S1A, 12, 1, 0}, {pids::ReceiverP12S7, 12, 7, 0}, {pids::ReceiverP12S1B, 12, 1, 0},
        {pids::ReceiverQ620, 13, 1, 0},   {pids::ReceiverP4S1, 4, 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pid);
        // Each row gets a fresh model and hardware device; drop() at the end of the loop stops the
        // previous one.
        make_receiver(row.pid, static_cast<unsigned>(row.slots), row.protocol);
        auto rx = make_bus();
        // A device object derived from Device whose bus side shares its ownership.
        std::shared_ptr<devio::IDevice> device = rx;
        ASSERT_TRUE(std::dynamic_pointer_cast<devio::Device>(device));
        auto side = std::dynamic_pointer_cast<devio::IHardwareBus>(device);
        ASSERT_TRUE(side);
        std::weak_ptr<devio::IDevice> weak = device;
        device.reset();
        rx.reset();
        EXPECT_FALSE(weak.expired());
        // The same object is recovered from its bus side, so the remaining checks run on it.
        rx = std::dynamic_pointer_cast<AmbrelBus>(side);
        side.reset();
        EXPECT_EQ(rx->pairing_method(), row.method);
        EXPECT_EQ(rx->slot_count(), row.slots);
        EXPECT_EQ(rx->protocol(), row.protocol);
        EXPECT_FALSE(rx->reports_pieces());
        drop(rx);
    }
}

// --- enumeration ---

struct MismatchCase {
    const char* what;
    // The number of mice paired, from device number 1 upward.
    unsigned paired;
    // How many times the model announces each arrival.
    unsigned copies;
    std::vector<int> listed;  // slots returned after three attempts
};

TEST_F(ReceiverTest, ArrivalCountMismatchIsRetriedThreeTimes)
{
    const MismatchCase cases[] = {
        {"3 reported, 2 answer", 3, 1, {1, 2}},
        {"two arrivals of one slot count once", 2, 2, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A six-slot receiver, so every paired number addresses a valid slot.
        make_receiver(pids::ReceiverP4S6, 6, 4);
        for (unsigned n = 1; n <= c.paired; ++n)
            pair_mouse(n);
        model->faultAnnouncements(1, 0ms, 3);
        model->shapeAnnouncements(false, c.copies);
        // This is start() without its settle(), so the counts below can be read before the queued
        // events run.
        platform = std::make_unique<sim::FakePlatform>([this](sim::FakeBus& b, int) { b.plug(hw, false); });
        manager->config_set(devio::ConfigReceivers, true);
        ASSERT_TRUE(errors.subscribe(source(), devio::DeliveryQueued));
        ASSERT_TRUE(subscribe(recorder));
        // Before the queued events run: notifications enabled once, and
        // checked again once after the first mismatch.
        EXPECT_EQ(count(0x81, 0x00), 2u);
        EXPECT_EQ(count(0x80, 0x00), 1u);
        // Three SETs of register 2 means three enumeration attempts were made synchronously, while
        // the manager was being set up.
        EXPECT_EQ(count(0x80, 0x02), 3u);
        settle();
        std::vector<std::string> expected{receiver_path()};
        for (int slot : c.listed)
            expected.push_back(slot_path(slot));
        EXPECT_EQ(paths_of(manager->devices()), expected);
        const auto reported = errors.errors();
        // One mismatch error is reported per attempt, each with no system error code.
        ASSERT_EQ(reported.size(), 3u);
        for (const auto& e : reported) {
            EXPECT_EQ(e.where, "AmbrelBus");
            EXPECT_EQ(e.code, devio::ErrPairedCountMismatch);
            EXPECT_EQ(e.text, "Ambrel device arrival unique count mismatch");
            EXPECT_EQ(e.sys, 0u);
        }
        // The next case starts afresh.
        errors.unsubscribe(source());
        errors.log.clear();
        recorder.unsubscribe(source());
        manager.reset();
        devio::cdevio.reset();
        platform.reset();
        hw->stop();
        manager = devio::cdevio.getimpl();
    }
}

struct OrderCase {
    const char* what;
    // Whether the arrivals come before the answer to the enumeration write.
    bool beforeAck;
    unsigned copies;
    std::chrono::milliseconds delay;
};

TEST_F(ReceiverTest, ArrivalsBeforeOrAfterTheAnswerTakeOneAttempt)
{
    devio::AmbrelBusSettings settings = devio::AmbrelBus::default_settings();
    // The fixture's 40 ms settle time is raised so that arrivals delayed by 60 ms still fall
    // inside one attempt. TearDown restores the default settings.
    settings.arrivalSettleMs = 1000;
    devio::AmbrelBus::set_default_settings(settings);
    const OrderCase cases[] = {
        {"arrivals before the answer", true, 1, 0ms},
        {"arrivals after the answer", false, 1, 0ms},
        {"arrivals well after the answer", false, 1, 60ms},
        {"every arrival twice", false, 2, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_receiver(pids::ReceiverP4S2, 2, 4);
        pair_mouse(1);
        pair_mouse(2);
        model->shapeAnnouncements(c.beforeAck, c.copies);
        model->faultAnnouncements(0, c.delay, 1);
        auto rx = make_bus();
        // Cleared so that errcode reflects only the devices() call below.
        devio::clearError();
        // devices() runs the enumeration on this bus, which the manager does not hold. Exactly one
        // SET of register 2 shows that every ordering settled in a single attempt.
        const auto listed = rx->devices();
        EXPECT_EQ(listed.size(), 2u);
        EXPECT_EQ(devio::errcode, 0u);
        EXPECT_EQ(count(0x80, 0x02), 1u);
        drop(rx);
    }
}

TEST_F(ReceiverTest, ArrivalsAfterTheSettleTimeArePlugs)
{
    devio::AmbrelBusSettings settings = devio::AmbrelBus::default_settings();
    // With a 5 ms settle time and arrivals delayed by 600 ms, each of the three attempts ends
    // before any arrival comes.
    settings.arrivalSettleMs = 5;
    devio::AmbrelBus::set_default_settings(settings);
    make_receiver();
    pair_mouse(1);
    model->faultAnnouncements(0, 600ms, 3);
    start();
    // Three attempts saw nothing: the receiver is listed alone, without a failure.
    EXPECT_EQ(count(0x80, 0x02), 3u);
    // The plug comes only when the delayed arrivals reach the bus, so the test waits for it
    // instead of relying on settle() alone.
    ASSERT_TRUE(mgrtest::drain_until([&] { return recorder.events().size() == 1; }));
    settle();
    // The three late arrivals of the one slot: one plug.
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"+" + slot_path(0)});
    // One error per empty attempt, as in the mismatch test.
    EXPECT_EQ(errors.errors().size(), 3u);
}

TEST_F(ReceiverTest, InactiveSessionListsNothingAndSwitchesNothingOn)
{
    make_receiver();
    pair_mouse(1);
    start();
    auto rx = bus();
    ASSERT_TRUE(rx);
    // The inactive state must be delivered through the queued events before the bus is used.
    manager->set_active(false);
    settle();
    // Cleared so that any request from here on shows up in accesses().
    model->clearAccesses();
    // Preset, so that an unchanged code shows devices() returned without reaching the receiver.
    devio::setError(devio::NoResponse);
    EXPECT_TRUE(rx->devices().empty());
    EXPECT_EQ(devio::errcode, devio::NoResponse);  // nothing was tried
    // The listener overrides nothing; only subscribing matters. A subscription made while the
    // session is inactive must not write to the receiver.
    struct Listener : devio::Subscriber<devio::IHardwareBus::PlugUnplug> {
    } listener;
    EXPECT_TRUE(listener.subscribe(std::shared_ptr<devio::IHardwareBus>(rx), devio::DeliveryQueued));
    EXPECT_TRUE(model->accesses().empty());
    listener.unsubscribe(std::shared_ptr<devio::IHardwareBus>(rx));
}

// --- running ---

TEST_F(ReceiverTest, ConnectionNotificationsChangeConnectionPlugOrUnplug)
{
    make_receiver();
    pair_mouse(1);
    start();
    const std::string mouse = slot_path(0);
    // The steps run in order on one slot, and each starts from the state the previous step left.
    const struct {
        const char* what;
        std::function<void()> action;
        std::vector<std::string> events;
        int pid;  // of the slot afterwards; 0: empty
        bool connected;
    } steps[] = {
        {"link down: same product ID", [&] { model->setLink(1, false); }, {}, pids::MouseWireless, false},
        {"link up: same product ID", [&] { model->setLink(1, true); }, {}, pids::MouseWireless, true},
        {"another product ID",
         [&] {
             // Repairs number 1 with another product ID and announces it, so the bus sees an
             // arrival for an occupied slot.
             pair_mouse(1, 0x4E21);
             model->announce(1);
         },
         {"-" + mouse, "+" + mouse},
         0x4E21,
         true},
        {"device leaves", [&] { model->unpairWithNotification(1); }, {"-" + mouse}, 0, false},
        {"device paired again",
         [&] {
             pair_mouse(1);
             model->announce(1);
         },
         {"+" + mouse},
         pids::MouseWireless,
         true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        recorder.clear();
        s.action();
        settle();
        EXPECT_EQ(recorder.events(), s.events);
        auto slot = slot_hw(0);
        // A pid of 0 stands for an empty slot: no AmbrelDevice and no manager device at
        // slot_path(0).
        EXPECT_EQ(slot ? slot->pid() : 0, s.pid);
        if (slot) {
            EXPECT_EQ(slot->connected(), s.connected);
        }
        EXPECT_EQ(static_cast<bool>(device_at(mouse)), s.pid != 0);
    }
}

// A caller that holds the bus may hand it to the arrival and removal
// operations; they act as the notifications do.
TEST_F(ReceiverTest, ArrivalAndRemovalTakeTheBusFromTheirCaller)
{
    make_receiver();
    pair_mouse(1);
    start();
    const std::string mouse = slot_path(0);
    auto receiver = bus();
    ASSERT_TRUE(receiver);
    recorder.clear();
    // Slot indexes here are 0-based, unlike the model's pairing numbers.
    receiver->perform_removal(receiver, 0);
    settle();
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"-" + mouse});
    EXPECT_FALSE(slot_hw(0));
    recorder.clear();
    // The result checked is a plug of slot_path(0), a connected slot with the given product ID.
    receiver->perform_arrival(receiver, 0, pids::MouseWireless, true, false);
    settle();
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"+" + mouse});
    auto slot = slot_hw(0);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->pid(), pids::MouseWireless);
    EXPECT_TRUE(slot->connected());
}

TEST_F(ReceiverTest, LinkChangesReachTheDeviceObject)
{
    make_receiver();
    pair_mouse(1);
    start();
    auto mouse = device_at(slot_path(0));
    ASSERT_TRUE(mouse);
    ConnectRecorder connects;
    // Queued delivery, so the events appear only after the queue is drained.
    ASSERT_TRUE(connects.subscribe(mouse, devio::DeliveryQueued));
    EXPECT_TRUE(mouse->connected());
    model->setLink(1, false);
    settle();
    EXPECT_FALSE(mouse->connected());
    model->setLink(1, true);
    // "connect0" means the reconnection was not made by this program (byUs is false).
    ASSERT_TRUE(mgrtest::drain_until([&] { return connects.events().size() == 2; }));
    EXPECT_EQ(connects.events(), (std::vector<std::string>{"disconnect", "connect0"}));
    EXPECT_TRUE(mouse->connected());
    connects.unsubscribe(mouse);
}

TEST_F(ReceiverTest, OnlyReportsOtherThanErrorAnswersConnectADisconnectedDevice)
{
    make_receiver();
    pair_mouse(1);
    start();
    model->setLink(1, false);
    settle();
    auto slot = slot_hw(0);
    ASSERT_TRUE(slot);
    ASSERT_FALSE(slot->connected());
    // The receiver answering for the device (another program's request failed).
    model->send(sim::ReceiverModel::errorReply(1, 0x00, 0x1A, sim::Hpp10Error::ConnectFail));
    settle();
    EXPECT_FALSE(slot->connected());
    // A report of the device itself.
    model->send({0x11, 0x01, 0x04, 0x00, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    settle();
    EXPECT_TRUE(slot->connected());
    // The same object is reconnected in place; the slot is not replaced.
    EXPECT_EQ(slot_hw(0), slot);
}

TEST_F(ReceiverTest, ActivityGoesToTheOccupiedSlots)
{
    const struct {
        int pid, protocol;
        unsigned slots;
        // Indexed by 0-based slot: the value for pairing number n is activity[n - 1].
        std::vector<Byte> activity;  // per slot in the receiver
        std::vector<unsigned> paired;
        std::vector<std::uint32_t> expected;  // per paired device
    } cases[] = {
        {pids::ReceiverP4S2, 4, 2, {5, 9}, {1, 2}, {5, 9}},
        {pids::ReceiverP4S2, 4, 2, {5, 9}, {2}, {9}},
        {pids::ReceiverP12S7, 12, 7, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slots);
        make_receiver(c.pid, c.slots, c.protocol);
        for (unsigned n : c.paired) {
            pair_mouse(n);
            model->bumpActivity(n, c.activity[n - 1]);
        }
        auto rx = make_bus();
        ASSERT_EQ(rx->devices().size(), c.paired.size());
        // Activity is read only after devices() has filled the slots.
        ASSERT_TRUE(rx->get_activity());
        std::vector<std::uint32_t> seen;
        for (const auto& d : rx->internal_paired_devices())
            seen.push_back(d->activity());
        EXPECT_EQ(seen, c.expected);
        drop(rx);
    }
}

TEST_F(ReceiverTest, RegisterZeroOverwrittenByAnotherProgramIsRestored)
{
    const struct {
        const char* what;
        bool softwarePresent;
        std::array<Byte, 3> overwritten;
        std::array<Byte, 3> restored;
        // Writes counted from the overwrite on. The restoring write's echo must not cause another
        // write.
        std::size_t writes;  // SETs of register 0x00 for the restoring
    } cases[] = {
        {"cleared, nothing configured", false, {0, 0, 0}, {0, 0x01, 0}, 1},
        {"cleared, software present", true, {0, 0, 0}, {0, 0x09, 0}, 1},
        {"other bits changed only", true, {0x10, 0x09, 0x04}, {0x10, 0x09, 0x04}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_receiver();
        pair_mouse(1);
        start();
        auto rx = bus();
        ASSERT_TRUE(rx);
        if (c.softwarePresent) {
            // Sets 0x08 in the middle byte; the last test shows that value alone on a receiver
            // without notifications.
            ASSERT_TRUE(rx->set_software_present());
            settle();
        }
        const std::size_t sets = count(0x80, 0x00);
        model->overwriteFlags(c.overwritten);
        settle();
        EXPECT_EQ(model->flagsRegister(), c.restored);
        // The restoring write's own echo finds nothing to change.
        EXPECT_EQ(count(0x80, 0x00) - sets, c.writes);
        // Each case tears down to a fresh manager, in the same way as the mismatch test.
        rx.reset();
        errors.unsubscribe(source());
        recorder.unsubscribe(source());
        platform.reset();
        manager.reset();
        devio::cdevio.reset();
        hw->stop();
        manager = devio::cdevio.getimpl();
    }
}

TEST_F(ReceiverTest, SessionActiveAgainKeepsUnchangedDevices)
{
    make_receiver(pids::ReceiverP4S2, 2, 4);
    pair_mouse(1);
    pair_mouse(2, 0x4E21);
    start();
    auto rx = bus();
    ASSERT_TRUE(rx);
    // These are object pointers, so equality below means the same AmbrelDevice objects survived
    // the inactive period.
    const auto before = rx->internal_paired_devices();
    ASSERT_EQ(before.size(), 2u);
    manager->set_active(false);
    settle();
    manager->set_active(true);
    settle();
    EXPECT_TRUE(recorder.events().empty());
    // Both slots keep their objects even though slot 2 has a non-default product ID.
    EXPECT_EQ(rx->internal_paired_devices(), before);
    EXPECT_EQ(paths_of(manager->devices_on_bus(rx)), (std::vector<std::string>{slot_path(0), slot_path(1)}));
}

TEST_F(ReceiverTest, SessionActiveAgainReplacesChangedDevices)
{
    make_receiver(pids::ReceiverP4S2, 2, 4);
    pair_mouse(1);
    start();
    auto rx = bus();
    ASSERT_TRUE(rx);
    manager->set_active(false);
    settle();
    // Another session paired another device into the slot meanwhile.
    pair_mouse(1, 0x4E21);
    manager->set_active(true);
    settle();
    expect_replaced(0, 0x4E21);
}

TEST_F(ReceiverTest, ReplacementFoundByEnumerationIsPlugged)
{
    make_receiver();
    pair_mouse(1);
    start();
    // Replaced while the machine slept; the wake lists the receiver again.
    pair_mouse(1, 0x4E21);
    // A power change reported on the platform bus makes the manager enumerate the receiver again,
    // as WakeListsTheReceiverAgain shows.
    platform->bus()->power_change(false);
    settle();
    expect_replaced(0, 0x4E21);
}

// --- the manager's reliance on the bus ---

TEST_F(ReceiverTest, ReceiverNotReadyIsRetriedUntilItsDevicesArrive)
{
    make_receiver();
    pair_mouse(1);
    // The count read refused (a code the device object does not retry) in
    // the first two enumerations.
    model->addFault(RegisterFault::error(sim::Hpp10Error::InvalidValue).on(0x02, 0x81).count(2));
    start();
    EXPECT_EQ(paths_of(manager->devices()), std::vector<std::string>{receiver_path()});
    // The manager's timers are fired by hand here rather than running on their own.
    auto retry = timers.with_id(devio::DeviceManager::kRetryTimerId);
    ASSERT_TRUE(retry);
    ASSERT_TRUE(retry->fire());
    settle();
    EXPECT_TRUE(recorder.events().empty());
    ASSERT_TRUE(retry->fire());
    settle();
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"+" + slot_path(0)});
    EXPECT_FALSE(retry->armed());
    // The retry delay grew from 2000 to 8000 ms between the two starts. The timer is disarmed once
    // the devices arrive.
    EXPECT_EQ(retry->starts(), (std::vector<int>{2000, 8000}));
}

TEST_F(ReceiverTest, ReceiverRefusingNotificationsIsRetried)
{
    make_receiver();
    pair_mouse(1);
    // A single refusal of register 0x00, which the one retry below gets past.
    model->addFault(RegisterFault::error(sim::Hpp10Error::InvalidAddress).on(0x00).count(1));
    start();
    EXPECT_EQ(paths_of(manager->devices()), std::vector<std::string>{receiver_path()});
    auto retry = timers.with_id(devio::DeviceManager::kRetryTimerId);
    ASSERT_TRUE(retry && retry->fire());
    settle();
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"+" + slot_path(0)});
    // The retry both enabled notifications and listed the slot.
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x01, 0}));
}

TEST_F(ReceiverTest, WakeListsTheReceiverAgain)
{
    make_receiver();
    pair_mouse(1);
    start();
    const std::size_t scans = count(0x80, 0x02);
    platform->bus()->power_change(false);
    settle();
    // Exactly one more enumeration. The slot is unchanged, so no arrival or removal follows.
    EXPECT_EQ(count(0x80, 0x02), scans + 1);
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(ReceiverTest, UnpluggedReceiverTakesItsPairedDevicesFirst)
{
    make_receiver();
    pair_mouse(1);
    start();
    auto rx = bus();
    auto mouse = device_at(slot_path(0));
    ASSERT_TRUE(rx && mouse);
    platform->bus()->unplug(hw);
    settle();
    // The paired device is removed before its receiver.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-" + slot_path(0), "-" + receiver_path()}));
    EXPECT_TRUE(rx->isRemoved());
    EXPECT_TRUE(mouse->isRemoved());
    EXPECT_TRUE(manager->devices().empty());
    // Qualified, because the bus derives from more than one Producer. No plug or unplug
    // subscriptions remain after the removal.
    EXPECT_EQ(rx->devio::Producer<devio::IHardwareBus::PlugUnplug>::subscriptions_total(), 0u);
}

TEST_F(ReceiverTest, ShutdownGivesBackOnlyWhatTheBusSet)
{
    make_receiver();
    pair_mouse(1);
    // 0x08 is present before the bus is made, so the bus did not set it.
    model->setFlagsRegister({0, 0x08, 0});  // another program's software-present bit
    auto rx = make_bus();
    // Listing enables notifications, which gives 0x09 below. Shutdown leaves both bits as they
    // are.
    ASSERT_EQ(rx->devices().size(), 1u);
    settle();
    // Never set by this bus: nothing written.
    std::size_t before = hw->written().size();
    EXPECT_TRUE(rx->shutdown());
    EXPECT_EQ(hw->written().size(), before);
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x09, 0}));

    // Set by this bus: cleared once; later calls write nothing, and the bit
    // is not set again by a later configuration.
    drop(rx);
    make_receiver();
    pair_mouse(1);
    // devices() is not called here, so notifications stay off and the flags show 0x08 alone.
    rx = make_bus();
    ASSERT_TRUE(rx->set_software_present());
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x08, 0}));
    EXPECT_TRUE(rx->shutdown());
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x00, 0}));
    before = hw->written().size();
    // Neither the repeated shutdown nor a later set_software_present writes anything, and the
    // register stays 0x00.
    EXPECT_TRUE(rx->shutdown());
    EXPECT_TRUE(rx->set_software_present());
    EXPECT_EQ(hw->written().size(), before);
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x00, 0}));
}

TEST_F(ReceiverTest, DestroyedManagerClearsSoftwarePresent)
{
    make_receiver();
    pair_mouse(1);
    start();
    auto mouse = std::dynamic_pointer_cast<devio::Device>(device_at(slot_path(0)));
    ASSERT_TRUE(mouse);
    auto feature = std::dynamic_pointer_cast<devio::Feature>(mouse->feature_by_id(0x0003));
    ASSERT_TRUE(feature);
    // Configuring a feature of the paired device sets the software-present bit on its receiver,
    // giving 0x09.
    ASSERT_TRUE(mouse->set_configured(feature));
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x09, 0}));
    // Released here so that no local reference holds the device objects while the manager is
    // destroyed.
    mouse.reset();
    feature.reset();
    const std::size_t clears = count(0x80, 0x00);
    manager.reset();
    devio::cdevio.reset();
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x01, 0}));
    // Exactly one write of register 0x00 clears 0x08 and leaves the notification bit.
    EXPECT_EQ(count(0x80, 0x00), clears + 1);
    // A new manager for TearDown, as in the looped tests.
    manager = devio::cdevio.getimpl();
}

}  // namespace
}  // namespace rxtest
