// Receivers end to end against the simulated receiver, per family: start and
// record, scans with and without paired devices, lost and late announcements,
// pending counts, replacement, the pairing lock, unpairing, battery and
// power-up notifications, user activity, update mode arrivals, and removal
// while callers, notifications and activity threads are busy.
#include "ReceiverHost.h"

#include "sim/features/BatteryFeatures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

using namespace didid_test;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::PairedDevice;
using sim::RegisterFault;

namespace {

// Builds a paired HID++ 1.0 device for the simulator from PairedDevice::hidpp10Device with the
// given wpid, then sets its protocol. Most cases use the defaults, wpid 0x4E20 and protocol 4;
// family 0 cases pass protocol 2, and protocol 6 is passed where a ModelID of 0 is wanted.
PairedDevice Hidpp10(uint16_t wpid = 0x4E20, uint8_t protocol = 4)
{
    PairedDevice d = PairedDevice::hidpp10Device(wpid);
    d.protocol = protocol;
    return d;
}

// Runs the calling thread's run loop (the scan retry timer's) until the condition holds.
bool RunUntil(const std::function<bool()>& condition, Millis limit = Millis(30000))
{
    // The deadline is fixed once. The condition is checked before any run loop work, so a
    // condition that already holds returns true at once without running the loop.
    const auto end = Clock::now() + limit;
    while (!condition()) {
        // The deadline is only checked between 5 ms slices, so the wait can run up to one slice
        // past the limit. On time-out the result is false, and the caller's ASSERT or EXPECT
        // fails.
        if (Clock::now() > end)
            return false;
        // Running the loop in short slices lets timers scheduled on this thread, such as the scan
        // retry timer, fire while the condition is polled; a plain sleep would block them.
        platform::RunLoopRunFor(0.005);
    }
    return true;
}

// Runs the calling thread's run loop until its timers due within `span` from
// now have fired: a timer of its own, due after them, fires after them.
bool RunUntilTimersDue(Millis span)
{
    // The flag is shared, so the handler's copy keeps it alive for as long as the timer exists,
    // even after this function returns.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // An interval of 0 makes the timer fire once, at an absolute time that lies span after now.
    CFRunLoopTimerRef marker = CFRunLoopTimerCreateWithHandler(
        nullptr, CFAbsoluteTimeGetCurrent() + std::chrono::duration<double>(span).count(), 0, 0, 0,
        [fired](CFRunLoopTimerRef) { *fired = true; });
    // The common modes include the default mode, so the marker fires in whichever standard mode
    // the loop is run.
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), marker, kCFRunLoopCommonModes);
    // Waits within RunUntil's default 30 s limit; false means the marker never fired in that time.
    const bool done = RunUntil([&] { return fired->load(); });
    // Invalidating takes the timer off the run loop if it has not fired, so it cannot fire later.
    // The release balances the Create.
    CFRunLoopTimerInvalidate(marker);
    CFRelease(marker);
    return done;
}

// Counts, through RegisterWrites, the writes the model recorded to a register address with the
// given parameters.
size_t Writes(sim::ReceiverModel& model, uint8_t address, const Bytes& params)
{
    return RegisterWrites(model, address, params);
}

}  // namespace

// Each family's receiver starts, and its record carries the values the simulated receiver gives:
// name prefix, serial, radio type, ids, versions and status fields.
TEST(Receiver, StartAndRecordByFamily)
{
    // name holds the text only up to the '[', since a per-family number follows it. serial is
    // empty for families whose record has none.
    struct Case {
        uint32_t type;
        uint16_t pid;
        const char* name;
        const char* serial;
    };
    const Case cases[] = {
        {4, 0x5B01, "Ambrel receiver [", "5B07C0DE"}, {9, 0x5B07, "Gaming Ambrel receiver [", "5B07C0DE"},
        {2, 0x5C01, "Dorvish receiver [", ""},        {3, 0x5C05, "Vaskin receiver [", ""},
        {10, 0x5C09, "Vaskin ROM receiver [", ""},    {0, 0x5C0A, "Orrindel receiver [", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig is built with the case's product id, so the record's ids follow it.
        ReceiverRig rig(c.type, std::nullopt, c.pid);
        rig.host.SetStarted(true);  // the first enumeration is done: a start refreshes the repository
        ASSERT_NE(rig.Start(), nullptr);
        const uint64_t handle = rig.receiver->GetHandle();
        // Shifting out the low 24 bits leaves 40 bits that must all be set, so only the low 24
        // bits of a receiver handle vary.
        EXPECT_EQ(handle >> 24, 0xFFFFFFFFFFull);
        const _DJ_DEVICEINFO info = rig.host.Info(handle);
        // rfind at position 0 returns 0 only when the name begins with the prefix.
        EXPECT_EQ(std::string(info.Name).rfind(c.name, 0), 0u) << info.Name;
        EXPECT_STREQ(info.SN, c.serial);
        EXPECT_EQ(info.DevType, 0u);
        EXPECT_EQ(info.Parent, 0u);
        EXPECT_EQ(info.RadioType, c.type);
        // The ModelID puts 0x2F5A in the high 16 bits and the product id in the low 16: for 0x5B01
        // it is 0x2F5A5B01.
        EXPECT_EQ(info.ModelID, 0x2F5A0000u | c.pid);
        EXPECT_EQ(info.VendorID, 0x2F5A);
        EXPECT_EQ(info.ProductID, c.pid);
        EXPECT_EQ(info.VersionNumber, 0x1201);
        EXPECT_EQ(info.Flags, 262u);
        EXPECT_EQ(info.RadioStatus, 3u);
        EXPECT_EQ(info.Battery, 1u);
        EXPECT_EQ(info.DFUStatus, uint32_t(DJ_DFU_UPTODATE));
        EXPECT_STREQ(info.FW, "RQR_012_003_00045");
        EXPECT_STREQ(info.BL, "BL_002_010");
        // There is a single event: the receiver's own arrival, with parameter 0, matching its
        // Parent of 0.
        EXPECT_EQ(rig.host.Events(), (std::vector<Event>{{DJ_EVENT_DEVICE_ARRIVAL, handle, 0}}));
        // Exactly one refresh: the one the start makes because SetStarted(true) came first.
        EXPECT_EQ(rig.worker.Refreshes(), 1);
        // The IOHIDDevice tag is compared with the device pointer's value, and the collection tag
        // with HIDCollectionTag for collection 0. A collection tag of 0 does not match.
        EXPECT_TRUE(rig.receiver->IsTag(kTagIOHIDDevice, reinterpret_cast<uintptr_t>(rig.receiver->GetIOHIDDevice())));
        EXPECT_TRUE(rig.receiver->IsTag(kTagCollection, HIDCollectionTag(rig.receiver->GetIOHIDDevice(), 0)));
        EXPECT_FALSE(rig.receiver->IsTag(kTagCollection, 0));
    }
}

// The number in a receiver's name comes from a counter that outlives each rig, so consecutive
// starts of one family give consecutive numbers.
TEST(Receiver, NamesCountPerFamily)
{
    // Starts a fresh rig of the given type and parses the integer after the '[' in the receiver's
    // name.
    auto number = [](uint32_t type) {
        ReceiverRig rig(type);
        rig.Start();
        const std::string name = rig.host.Info(rig.receiver->GetHandle()).Name;
        return std::stoi(name.substr(name.find('[') + 1));
    };
    const int ambrel = number(4);
    EXPECT_EQ(number(9), ambrel + 1);  // gaming receivers share the counter
    const int vaskin = number(2);
    // Families 2 and 10 share a counter too.
    EXPECT_EQ(number(10), vaskin + 1);
    const int orrindel = number(0);
    // Family 0 counts on its own: two starts in a row give n and n + 1.
    EXPECT_EQ(number(0), orrindel + 1);
    // Family 4 is now at ambrel + 2, because the family 9 start in between took ambrel + 1.
    EXPECT_EQ(number(4), ambrel + 2);
}

// A receiver whose transport cannot be opened is still returned by the offer, but it never starts,
// announces nothing and touches no register.
TEST(Receiver, FailedOpenEndsStartAtOnce)
{
    ReceiverRig rig;
    sim::hid::TransportFaults faults;
    faults.failOpens = -1;
    // The node is plugged first because the faults are set by its id, before the offer opens it.
    const uint64_t node = rig.unit->plug();
    rig.world.backend->setFaults(node, faults);
    CReceiver* receiver = rig.host.OfferReceiver(rig.world.Device(node), 9, 3);
    ASSERT_NE(receiver, nullptr);
    EXPECT_FALSE(receiver->IsStarted());
    EXPECT_EQ(rig.host.Count(DJ_EVENT_DEVICE_ARRIVAL), 0u);
    // An empty access record shows the start stopped before making any register request.
    EXPECT_EQ(rig.model->accesses().size(), 0u);
}

// With nothing paired, the scan sets the flag bit and finishes with nothing pending. So no retry
// timer is armed and the activity thread starts at once.
TEST(Receiver, ScanWithoutPairedDevices)
{
    ReceiverRig rig;
    // The other bits are set beforehand so the check below can see they are kept.
    rig.model->setFlagsRegister({0x10, 0x02, 0x00});
    rig.host.SetActivityInterval(30);
    ASSERT_NE(rig.Start(), nullptr);
    EXPECT_EQ(rig.model->flagsRegister(), (std::array<uint8_t, 3>{0x10, 0x03, 0x00}));  // bit 8 set, the rest kept
    EXPECT_EQ(Writes(*rig.model, 0x02, {2}), 0u);
    EXPECT_EQ(rig.receiver->GetPendingCount(), 0u);
    EXPECT_EQ(rig.host.Pending(), 0);
    // By contrast, in ScanWithTwoPairedDevices a scan that found devices leaves a retry timer
    // running.
    EXPECT_FALSE(rig.receiver->HasRetryTimer());
    EXPECT_TRUE(rig.receiver->IsActivityRunning());
}

// A failed read of the flags register at 0x00 does not stop the scan: nothing is written there and
// the paired device still arrives.
TEST(Receiver, ScanGoesOnAfterAFailedFlagsRead)
{
    ReceiverRig rig;
    rig.model->addFault(RegisterFault::error(2).on(0x00, 0x81));
    rig.model->pair(1, Hidpp10());
    ASSERT_NE(rig.Start(), nullptr);
    EXPECT_EQ(Writes(*rig.model, 0x00, {}), 0u);  // nothing written to 0x00
    // Two arrivals: the receiver's, then the device's at index 1.
    EXPECT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 2));
}

// A failed read of register 0x02 ends the scan with nothing pending and no {2, 0, 0} write. The
// receiver stays started, and a later Scan call finds the device.
TEST(Receiver, FailedCountReadEndsTheScan)
{
    ReceiverRig rig;
    rig.model->addFault(RegisterFault::error(2).on(0x02, 0x81));
    rig.model->pair(1, Hidpp10());
    ASSERT_NE(rig.Start(), nullptr);
    EXPECT_TRUE(rig.receiver->IsStarted());
    EXPECT_EQ(rig.receiver->GetPendingCount(), 0u);
    EXPECT_EQ(Writes(*rig.model, 0x02, {2, 0, 0}), 0u);
    EXPECT_EQ(rig.receiver->Scan(), DJ_SUCCESS);  // the fault was taken by the first scan
    EXPECT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 2));
}

TEST(Receiver, ScanWithTwoPairedDevices)
{
    ReceiverRig rig;
    rig.host.SetActivityInterval(30);
    rig.model->pair(1, Hidpp10(0x4E20));
    rig.model->pair(3, Hidpp10(0x4E21));
    ASSERT_NE(rig.Start(), nullptr);
    // Three arrivals: the receiver and both devices, brought by a single {2, 0, 0} write to 0x02.
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 3));
    ASSERT_TRUE(WaitUntil([&] { return rig.receiver->IsActivityRunning(); }));
    EXPECT_EQ(rig.host.Pending(), 0);
    EXPECT_EQ(rig.receiver->GetPendingCount(), 0u);
    EXPECT_EQ(Writes(*rig.model, 0x02, {2, 0, 0}), 1u);
    // The wpid forms the ModelID's low 16 bits: 0x4E20 gives 0x34E20.
    EXPECT_EQ(rig.PairedInfo(1).ModelID, 0x34E20u);
    EXPECT_EQ(rig.PairedInfo(3).ModelID, 0x34E21u);
    // Paired returns 0 for an index with no device.
    EXPECT_EQ(rig.Paired(2), 0u);
    // The retry timer finds nothing pending and goes.
    EXPECT_TRUE(rig.receiver->HasRetryTimer());
    // RunUntil runs this thread's loop so the timer can fire. It ends without a second write.
    EXPECT_TRUE(RunUntil([&] { return !rig.receiver->HasRetryTimer(); }));
    EXPECT_EQ(Writes(*rig.model, 0x02, {2, 0, 0}), 1u);
}

// A lost announcement is asked for again by the retry timer; the enumerator's
// count follows the receiver's own.
TEST(Receiver, LostAnnouncementIsAskedForAgain)
{
    ReceiverRig rig;
    rig.host.SetActivityInterval(30);
    rig.model->pair(1, Hidpp10(0x4E20));
    rig.model->pair(2, Hidpp10(0x4E21));
    // One announcement is dropped; since index 1 shows no device below, it is index 1's.
    rig.model->faultAnnouncements(1);
    ASSERT_NE(rig.Start(), nullptr);
    // Two arrivals: the receiver and the device at index 2.
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 2));
    ASSERT_TRUE(WaitUntil([&] { return rig.receiver->GetPendingCount() == 1; }));
    EXPECT_EQ(rig.host.Pending(), 1);
    EXPECT_EQ(rig.Paired(1), 0u);
    // The activity thread does not run while a device is still pending.
    EXPECT_FALSE(rig.receiver->IsActivityRunning());

    // Only running this thread's loop lets the retry timer ask again.
    ASSERT_TRUE(RunUntil([&] { return rig.Paired(1) != 0 && rig.receiver->GetPendingCount() == 0; }));
    EXPECT_EQ(rig.host.Pending(), 0);
    EXPECT_EQ(rig.host.Count(DJ_EVENT_DEVICE_ARRIVAL), 3u);  // the second device was kept, not made again
    EXPECT_TRUE(WaitUntil([&] { return rig.receiver->IsActivityRunning(); }));
    EXPECT_TRUE(RunUntil([&] { return !rig.receiver->HasRetryTimer(); }));
    // The retry count is back to 0 once nothing is pending.
    EXPECT_EQ(rig.receiver->GetRetryCount(), 0u);
}

// Announcements stay lost, so the retry timer gives up after three retries. The enumerator keeps
// the receiver's pending share until the receiver is removed.
TEST(Receiver, RetriesStopAfterThree)
{
    ReceiverRig rig;
    rig.model->pair(1, Hidpp10());
    rig.model->pair(2, Hidpp10());
    // Announcements are dropped throughout, so both devices stay pending through every retry.
    rig.model->faultAnnouncements(-1, Millis(0), 100);
    ASSERT_NE(rig.Start(), nullptr);
    ASSERT_TRUE(RunUntil([&] { return rig.receiver->GetRetryCount() == 3; }));
    // The retry timer fires again (every 40 ms): nothing more.
    ASSERT_TRUE(RunUntilTimersDue(Millis(100)));
    // Four {2, 0, 0} writes: the first scan plus three retries.
    EXPECT_EQ(Writes(*rig.model, 0x02, {2, 0, 0}), 4u);
    EXPECT_EQ(rig.host.Pending(), 2);  // the receiver's share, once
    // After RemoveDevice the receiver is gone, so the rig's pointer is cleared.
    rig.host.RemoveDevice(rig.receiver->GetHandle());
    rig.receiver = nullptr;
    EXPECT_EQ(rig.host.Pending(), 0);  // given back when the receiver goes
}

// Announcements that come 120 ms late still bring each device exactly once, whether or not a retry
// asked for them again first.
TEST(Receiver, LateAnnouncementsArriveOnce)
{
    ReceiverRig rig;
    rig.model->pair(1, Hidpp10(0x4E20));
    rig.model->pair(2, Hidpp10(0x4E21));
    rig.model->faultAnnouncements(0, Millis(120));
    ASSERT_NE(rig.Start(), nullptr);
    ASSERT_TRUE(RunUntil([&] { return rig.Paired(1) && rig.Paired(2) && rig.host.Pending() == 0; }));
    EXPECT_TRUE(RunUntil([&] { return !rig.receiver->HasRetryTimer(); }));
    // Three arrivals: no device arrived twice.
    EXPECT_EQ(rig.host.Count(DJ_EVENT_DEVICE_ARRIVAL), 3u);
    EXPECT_EQ(rig.receiver->GetPendingCount(), 0u);
}

// Dropping and restoring a device's link raises two wireless status events on the device,
// parameter 1 then 0. Neither pending count changes, and the device at the index stays the same.
TEST(Receiver, LinkChangesLeaveTheCountsAlone)
{
    ReceiverRig rig;
    // StartWith gives the handle of the device paired at index 1.
    const uint64_t handle = rig.StartWith(Hidpp10());
    ASSERT_NE(handle, 0u);
    rig.model->setLink(1, false);
    rig.model->setLink(1, true);
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS, 2));
    EXPECT_EQ(rig.host.Events(DJ_EVENT_WIRELESS_STATUS),
              (std::vector<Event>{{DJ_EVENT_WIRELESS_STATUS, handle, 1}, {DJ_EVENT_WIRELESS_STATUS, handle, 0}}));
    EXPECT_EQ(rig.host.Pending(), 0);
    EXPECT_EQ(rig.receiver->GetPendingCount(), 0u);
    EXPECT_EQ(rig.Paired(1), handle);  // the same device
}

// A connection notification naming another device replaces the one at the
// index; a device of protocol 6 (ModelID 0) stays itself.
TEST(Receiver, AnotherDeviceReplacesTheOneAtTheIndex)
{
    ReceiverRig rig;
    const uint64_t old = rig.StartWith(Hidpp10(0x4E20));
    ASSERT_NE(old, 0u);
    // The replacement announces another wpid at index 1, so the old device must go.
    rig.model->replaceDevice(1, Hidpp10(0x4E99));
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 3));
    const uint64_t now = rig.Paired(1);
    ASSERT_NE(now, 0u);
    EXPECT_NE(now, old);
    const auto events = rig.host.Events();
    // The removal carries parameter 1, and the new device's arrival names the receiver's handle.
    const auto removal = std::find(events.begin(), events.end(), Event{DJ_EVENT_DEVICE_REMOVAL, old, 1});
    const auto arrival =
        std::find(events.begin(), events.end(), Event{DJ_EVENT_DEVICE_ARRIVAL, now, rig.receiver->GetHandle()});
    ASSERT_NE(removal, events.end());
    // The old device is removed before the new one arrives.
    EXPECT_LT(removal, arrival);
    EXPECT_EQ(rig.PairedInfo(1).ModelID, 0x34E99u);
    {
        // The device is held only inside the block, so the hold ends before the rig does. Its link
        // lost event is the one the receiver keeps for index 1.
        auto device = rig.Take(1);
        EXPECT_EQ(rig.receiver->GetLinkLossEvent(1), device->GetLinkLostEvent());
    }
}

// A replacement whose ModelID equals the present device's keeps that device: the handle stays the
// same and there is no removal.
TEST(Receiver, SameModelIdKeepsTheDevice)
{
    ReceiverRig same;
    const uint64_t kept = same.StartWith(Hidpp10(0x4E20, 6));  // ModelID 0, as every protocol 6 device
    ASSERT_NE(kept, 0u);
    same.model->replaceDevice(1, Hidpp10(0x4E77, 6));
    same.model->setLink(1, false);  // a notification after it, to know it was handled
    ASSERT_TRUE(same.host.WaitFor(DJ_EVENT_WIRELESS_STATUS));
    EXPECT_EQ(same.Paired(1), kept);
    EXPECT_EQ(same.host.Count(DJ_EVENT_DEVICE_REMOVAL), 0u);
}

// Connection notifications of the index while the device there is being
// removed (its removal waits for a caller's use): the first makes a new
// device, the next one meets that device, not the departing one, so one
// device stays at the index, of the last product announced.
TEST(Receiver, ConnectionsWhileTheDeviceAtTheIndexGoes)
{
    ReceiverRig rig;
    const uint64_t old = rig.StartWith(Hidpp10(0x4E20));
    ASSERT_NE(old, 0u);
    // The future is declared outside the block, so the hold can end before the removal is waited
    // on.
    std::future<int> removal;
    {
        auto held = rig.Take(1);
        ASSERT_TRUE(held);
        // RemoveDevice runs on another thread because it waits for the hold taken above. The
        // lambda holds rig by reference, and removal.get() below ends it while rig is still alive.
        removal = std::async(std::launch::async, [&] { return rig.host.RemoveDevice(old); });
        // Polling IsClosing makes sure the removal has begun before the replacements are sent.
        ASSERT_TRUE(WaitUntil([&] { return held->IsClosing(); }));
        rig.model->replaceDevice(1, Hidpp10(0x4E21));
        rig.model->replaceDevice(1, Hidpp10(0x4E22));
        // A notification after them (the lock opened), to know they were handled.
        rig.model->send(sim::ReceiverModel::lockReport(0x4A, true, 0));
        ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS));
    }
    // Leaving the block released the hold, so the removal finishes and returns 1.
    EXPECT_EQ(removal.get(), 1);
    std::vector<uint32_t> atIndex;
    for (const uint64_t handle : rig.host.Handles()) {
        // A handle that gives no wireless device leaves the Held empty, and the check skips it.
        Held<CWirelessDevice> device(rig.host, handle);
        if (device && device->GetDeviceIndex() == 1)
            atIndex.push_back(rig.host.Info(handle).ModelID);
    }
    // Exactly one device is at index 1, with the last wpid announced.
    EXPECT_EQ(atIndex, std::vector<uint32_t>{0x34E22u});
    EXPECT_EQ(rig.PairedInfo(1).ModelID, 0x34E22u);
}

// A device in update mode is kept through a replacement. While the receiver waits for update mode,
// an unlinked arrival does not end the wait, and a linked one is recorded as the update mode
// device.
TEST(Receiver, DeviceInUpdateModeIsKeptAndRecorded)
{
    ReceiverRig rig;
    const uint64_t first = rig.StartWith(Hidpp10(0x4E20));
    {
        auto device = rig.Take(1);
        ASSERT_TRUE(device);
        // Set inside the block so the hold ends before the notifications come.
        device->SetUpdateMode(1);
    }
    rig.model->replaceDevice(1, Hidpp10(0x4E55));  // in update mode it stays itself
    rig.receiver->SetWaitForUpdateMode(true);
    PairedDevice away = Hidpp10(0x4E56);
    away.linked = false;
    rig.model->replaceDevice(2, away);  // not linked: not the one awaited
    // Three arrivals, the third being the unlinked device at index 2, and the wait goes on.
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 3));
    EXPECT_TRUE(rig.receiver->GetWaitForUpdateMode());
    rig.model->replaceDevice(3, Hidpp10(0x4E57));
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 4));
    EXPECT_EQ(rig.Paired(1), first);
    // Recorded right after the device's arrival.
    ASSERT_TRUE(WaitUntil([&] { return !rig.receiver->GetWaitForUpdateMode(); }));
    // The recorded handle is the device at index 3, and the worker gets the update mode device
    // event exactly once.
    EXPECT_EQ(rig.receiver->GetUpdateModeHandle(), rig.Paired(3));
    EXPECT_EQ(rig.worker.EventsSet(), (std::vector<DFUWorkerEvent>{DFU_EVENT_UPDATE_MODE_DEVICE}));
    auto device = rig.Take(3);
    EXPECT_EQ(device->GetUpdateMode(), 1u);
    // Both devices that arrived during the wait read update mode 1, though only the linked one was
    // recorded.
    EXPECT_EQ(rig.Take(2)->GetUpdateMode(), 1u);
}

// Open writes one register per family. Families other than 0 write 0xB2: {1, 0, seconds} to open
// and {2, 0, 0} for 0 seconds. Family 0 writes 0x70: {2, 1, 0} to open and {1, 1, 0} for 0. A
// value of 255 is refused with no write.
TEST(Receiver, OpenByFamily)
{
    struct Case {
        uint32_t type;
        uint32_t seconds;
        DJ_STATUS result;
        uint8_t address;
        Bytes params;  // empty: nothing written
    };
    const Case cases[] = {
        {9, 255, DJ_INVALID_PARAM, 0xB2, {}},  {9, 0, DJ_SUCCESS, 0xB2, {2, 0, 0}},
        {9, 30, DJ_SUCCESS, 0xB2, {1, 0, 30}}, {9, 254, DJ_SUCCESS, 0xB2, {1, 0, 254}},
        {4, 30, DJ_SUCCESS, 0xB2, {1, 0, 30}}, {3, 30, DJ_SUCCESS, 0xB2, {1, 0, 30}},
        {2, 0, DJ_SUCCESS, 0xB2, {2, 0, 0}},   {0, 30, DJ_SUCCESS, 0x70, {2, 1, 0}},
        {0, 0, DJ_SUCCESS, 0x70, {1, 1, 0}},   {0, 255, DJ_INVALID_PARAM, 0x70, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " seconds " << c.seconds);
        ReceiverRig rig(c.type);
        ASSERT_NE(rig.Start(), nullptr);
        // Clearing the record leaves only Open's own access to check.
        rig.model->clearAccesses();
        EXPECT_EQ(rig.receiver->Open(c.seconds), c.result);
        const auto accesses = rig.model->accesses();
        if (c.params.empty()) {
            EXPECT_TRUE(accesses.empty());
            continue;
        }
        ASSERT_EQ(accesses.size(), 1u);
        EXPECT_EQ(accesses[0].address, c.address);
        EXPECT_EQ(accesses[0].params, c.params);
        // The receiver's lock notification reaches the record and the client.
        const uint32_t status = c.seconds ? 4 : 3;
        // Only an opening is waited for as a wireless status event; for 0 seconds only the record
        // is checked.
        if (c.seconds) {
            ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS));
            EXPECT_EQ(rig.host.Events(DJ_EVENT_WIRELESS_STATUS).back().parameter, status);
        }
        EXPECT_TRUE(WaitUntil([&] { return rig.host.Info(rig.receiver->GetHandle()).RadioStatus == status; }));
    }
}

// Per family, lock-closed notifications with an error code raise pairing status as follows. After
// Open(30), error 1 gives 1. Error 2 gives 2, error 3 gives 0 and error 4 gives nothing. After
// Open(0), error 1 gives nothing, and so does error 1 with no Open before it. After Open(20),
// error 1 gives 1 again.
TEST(Receiver, PairingStatusFromLockNotifications)
{
    struct Step {
        int open;                       // -1: no Open call; else its seconds
        uint8_t error;                  // of a lock-closed notification
        std::vector<uint64_t> pairing;  // PAIRING STATUS parameters it raises
    };
    const std::vector<Step> steps = {
        {30, 1, {1}}, {-1, 2, {2}}, {-1, 3, {0}}, {-1, 4, {}}, {0, 1, {}}, {-1, 2, {2}}, {-1, 1, {}}, {20, 1, {1}},
    };
    for (uint32_t type : {9u, 3u, 0u}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        ReceiverRig rig(type);
        ASSERT_NE(rig.Start(), nullptr);
        // Family 0 takes its lock notifications on 0x46 and the others on 0x4A. The other sub-id
        // is sent too and must change nothing.
        const uint8_t lockSubId = type == 0 ? 0x46 : 0x4A;
        const uint8_t otherSubId = type == 0 ? 0x4A : 0x46;
        std::vector<uint64_t> expected;
        size_t statusEvents = 0;  // WIRELESS STATUS raised so far
        for (const Step& step : steps) {
            if (step.open >= 0)
                rig.receiver->Open(uint32_t(step.open));
            if (step.open > 0)
                statusEvents += 2;  // the receiver's open notification, then the close below
            rig.model->send(sim::ReceiverModel::lockReport(otherSubId, false, 1));  // not this family's
            rig.model->send(sim::ReceiverModel::lockReport(lockSubId, false, step.error));
            expected.insert(expected.end(), step.pairing.begin(), step.pairing.end());
            // A marker: the lock opens and closes without an error.
            rig.model->send(sim::ReceiverModel::lockReport(lockSubId, true, 0));
            rig.model->send(sim::ReceiverModel::lockReport(lockSubId, false, 0));
            statusEvents += 2;
            // Waiting on the running total makes sure each step's notifications are handled before
            // the next step's Open.
            ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS, statusEvents));
        }
        // The exact total shows that the other family's notifications, and error closings not
        // preceded by a nonzero Open, add no wireless status events.
        EXPECT_EQ(rig.host.Count(DJ_EVENT_WIRELESS_STATUS), statusEvents);
        std::vector<uint64_t> raised;
        // Every pairing status event names the receiver's handle.
        for (const Event& e : rig.host.Events(DJ_EVENT_PAIRING_STATUS)) {
            EXPECT_EQ(e.handle, rig.receiver->GetHandle());
            raised.push_back(e.parameter);
        }
        EXPECT_EQ(raised, expected);
    }
}

// The receiver closes its lock after the time given; a device paired
// meanwhile arrives and the lock closes.
TEST(Receiver, LockTimesOutOrClosesOnPairing)
{
    ReceiverRig rig;
    ASSERT_NE(rig.Start(), nullptr);
    const uint64_t handle = rig.receiver->GetHandle();
    ASSERT_EQ(rig.receiver->Open(3), DJ_SUCCESS);  // 30 ms in the simulator
    // When the lock times out, the pairing status is 1 and the radio status went 4, then 3.
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_PAIRING_STATUS));
    EXPECT_EQ(rig.host.Events(DJ_EVENT_PAIRING_STATUS).back(), (Event{DJ_EVENT_PAIRING_STATUS, handle, 1}));
    EXPECT_EQ(rig.host.Events(DJ_EVENT_WIRELESS_STATUS),
              (std::vector<Event>{{DJ_EVENT_WIRELESS_STATUS, handle, 4}, {DJ_EVENT_WIRELESS_STATUS, handle, 3}}));

    ASSERT_EQ(rig.receiver->Open(100), DJ_SUCCESS);
    // Pairing waits until the model's lock is open, since pairWhileOpen is refused once it is
    // closed.
    ASSERT_TRUE(WaitUntil([&] { return rig.model->lockOpen(); }));
    ASSERT_TRUE(rig.model->pairWhileOpen(2, Hidpp10(0x4E42)));
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 2));
    // Four wireless status events in all: the second opening and its closing on the pairing.
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS, 4));
    EXPECT_EQ(rig.PairedInfo(2).ModelID, 0x34E42u);
    EXPECT_EQ(rig.host.Info(handle).RadioStatus, 3u);
    // The lock closed on pairing, so a further pairing is refused.
    EXPECT_FALSE(rig.model->pairWhileOpen(3, Hidpp10()));
}

// Only families 9 and 4 support Unpair: they write {3, 1, 0} to 0xB2 and the device is removed.
// The others return DJ_NOT_SUPPORTED and write nothing. Either way, the receiver keeps working
// afterwards.
TEST(Receiver, UnpairByFamily)
{
    for (uint32_t type : {9u, 4u, 3u, 0u}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        ReceiverRig rig(type);
        // Family 0 gets a protocol 2 device, the others protocol 4.
        const uint64_t handle = rig.StartWith(Hidpp10(0x4E20, type == 0 ? 2 : 4));
        ASSERT_NE(handle, 0u);
        const bool supported = type == 9 || type == 4;
        DJ_STATUS result;
        {
            auto device = rig.Take(1);
            result = device->Unpair();
        }
        EXPECT_EQ(result, supported ? DJ_SUCCESS : DJ_NOT_SUPPORTED);
        EXPECT_EQ(Writes(*rig.model, 0xB2, {3, 1, 0}), supported ? 1u : 0u);
        if (supported) {
            ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_REMOVAL));
            EXPECT_EQ(rig.host.Events(DJ_EVENT_DEVICE_REMOVAL).back(), (Event{DJ_EVENT_DEVICE_REMOVAL, handle, 1}));
            // Gone from the map once its removal is through.
            EXPECT_TRUE(WaitUntil([&] { return rig.Paired(1) == 0; }));
            EXPECT_EQ(rig.receiver->GetLinkLossEvent(1), nullptr);
        }
        // Open still checks its argument after the unpair.
        EXPECT_EQ(rig.receiver->Open(255), DJ_INVALID_PARAM);
    }
}

// A battery notification at index 1 lowers the recorded Battery from 3 to 2 and raises one event.
// This holds for HID++ 1.0 devices, and for HID++ 2.0 devices only behind family 3 receivers.
TEST(Receiver, BatteryNotificationsByFamilyAndProtocol)
{
    struct Case {
        uint32_t type;
        bool hidpp20;
        bool reported;
    };
    const Case cases[] = {{9, false, true}, {9, true, false}, {3, false, true}, {3, true, true}, {0, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.hidpp20 ? " HID++ 2.0" : " HID++ 1.0"));
        ReceiverRig rig(c.type);
        auto model = std::make_shared<sim::CoreDevice>(true);
        auto battery = std::make_shared<sim::BatteryLevelStatusFeature>();
        model->addFeature(battery);
        // The HID++ 2.0 device is a simulated core device carrying a battery feature. The HID++
        // 1.0 one takes protocol 2 for family 0, else 4.
        PairedDevice paired = c.hidpp20 ? PairedDevice::hidpp20Device(model) : Hidpp10(0x4E20, c.type == 0 ? 2 : 4);
        const uint64_t handle = rig.StartWith(paired);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(rig.host.Info(handle).Battery, 3u);
        if (c.hidpp20)
            battery->changeLevel(*model, {10, 0, 0});  // what feature 0x1000 answers from now on
        rig.model->sendBattery(1, 0x0D, {0x0A, 0, 0});
        // A lock notification, handled after the battery notification.
        rig.model->send(sim::ReceiverModel::lockReport(c.type == 0 ? 0x46 : 0x4A, true, 0));
        ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS));
        EXPECT_EQ(rig.host.Info(handle).Battery, c.reported ? 2u : 3u);
        const std::vector<Event> expected =
            c.reported ? std::vector<Event>{{DJ_EVENT_BATTERY_STATUS, handle, 2}} : std::vector<Event>{};
        EXPECT_EQ(rig.host.Events(DJ_EVENT_BATTERY_STATUS), expected);
    }
}

// A power up raises a device power up event and one worker refresh. HID++ 1.0 devices report it
// through sub-id 0x4B, HID++ 2.0 devices through a wireless status notification whose last value
// is 1.
TEST(Receiver, PowerUp)
{
    // HID++ 1.0 device behind a gaming receiver: 0x4B.
    {
        ReceiverRig rig;
        const uint64_t handle = rig.StartWith(Hidpp10());
        // Counted after the start, so only the power up's refresh adds to it.
        const int refreshes = rig.worker.Refreshes();
        rig.model->sendPowerUp(1);
        ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_POWER_UP));
        EXPECT_EQ(rig.host.Events(DJ_EVENT_DEVICE_POWER_UP),
                  (std::vector<Event>{{DJ_EVENT_DEVICE_POWER_UP, handle, 0}}));
        EXPECT_EQ(rig.worker.Refreshes(), refreshes + 1);
    }
    // Vaskin receivers do not report it.
    {
        ReceiverRig rig(DJ_WIRELESS_VASKIN);
        rig.StartWith(Hidpp10());
        rig.model->sendPowerUp(1);
        // The link change is a marker: once its event arrives, the power up report has been
        // handled.
        rig.model->setLink(1, false);
        ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS));
        EXPECT_EQ(rig.host.Count(DJ_EVENT_DEVICE_POWER_UP), 0u);
    }
    // HID++ 2.0 device: 0x1D4B with the power switch reason, its index looked up once.
    {
        ReceiverRig rig;
        auto model = std::make_shared<sim::CoreDevice>(true);
        const uint64_t handle = rig.StartWith(PairedDevice::hidpp20Device(model));
        rig.model->sendPowerUp(1);                     // 0x4B: not for HID++ 2.0 devices
        model->wireless->sendStatus(*model, 1, 1, 0);  // reconnection without a power switch
        model->wireless->sendStatus(*model, 1, 1, 1);
        ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_POWER_UP));
        // The count after the first power up; the second power up must add no lookup.
        const size_t lookups = model->requestCount(0x0000, 0);
        model->wireless->sendStatus(*model, 1, 1, 1);
        ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_POWER_UP, 2));
        EXPECT_EQ(model->requestCount(0x0000, 0), lookups);  // the cached index
        // Two events, both with parameter 0. The 0x4B report and the status without a power switch
        // raised none.
        EXPECT_EQ(rig.host.Events(DJ_EVENT_DEVICE_POWER_UP),
                  (std::vector<Event>{{DJ_EVENT_DEVICE_POWER_UP, handle, 0}, {DJ_EVENT_DEVICE_POWER_UP, handle, 0}}));
    }
}

// The activity thread reports each bumped device as active, parameter 1, then as idle, parameter
// 0, one device after the other.
TEST(Receiver, UserActivity)
{
    ReceiverRig rig;
    // A 5 ms first wait makes the thread's first read come soon after the start.
    GetDJSettings().activityFirstWaitMs = 5;
    rig.host.SetActivityInterval(20);
    rig.model->pair(1, Hidpp10(0x4E20));
    rig.model->pair(2, Hidpp10(0x4E21));
    ASSERT_NE(rig.Start(), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return rig.receiver->IsActivityRunning(); }));
    const uint64_t first = rig.Paired(1), second = rig.Paired(2);
    // Waiting for two accesses to 0xB3 puts the bump after the thread's first reads.
    ASSERT_TRUE(WaitUntil([&] { return rig.model->accessCount(0x83, 0xB3) >= 2; }));  // a snapshot taken
    rig.model->bumpActivity(1);
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_USER_ACTIVITY, 2));  // starts, then stops without change
    rig.model->bumpActivity(2);
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_USER_ACTIVITY, 3));
    // ScanActivity(0) has stopped the thread by the time it returns, as the next line checks at
    // once.
    rig.receiver->ScanActivity(0);
    EXPECT_FALSE(rig.receiver->IsActivityRunning());
    EXPECT_EQ(rig.host.Events(DJ_EVENT_USER_ACTIVITY), (std::vector<Event>{{DJ_EVENT_USER_ACTIVITY, first, 1},
                                                                           {DJ_EVENT_USER_ACTIVITY, first, 0},
                                                                           {DJ_EVENT_USER_ACTIVITY, second, 1},
                                                                           {DJ_EVENT_USER_ACTIVITY, second, 0}}));
}

// A thread that ended on a failed read counts as stopped, so a later ScanActivity starts a new
// one.
TEST(Receiver, ActivityThreadThatEndedCountsAsStopped)
{
    ReceiverRig rig;
    GetDJSettings().activityFirstWaitMs = 5;
    // The fault is on any access to 0xB3, so the thread's first read fails.
    rig.model->addFault(RegisterFault::error(2).on(0xB3));
    ASSERT_NE(rig.Start(), nullptr);
    rig.receiver->ScanActivity(20);
    ASSERT_TRUE(WaitUntil([&] { return !rig.receiver->IsActivityRunning(); }));  // its first read failed
    rig.receiver->ScanActivity(20);
    // IsActivityRunning is true as soon as the call returns.
    EXPECT_TRUE(rig.receiver->IsActivityRunning());
    // The new thread reads 0xB3 again before it is stopped.
    ASSERT_TRUE(WaitUntil([&] { return rig.model->accessCount(0x83, 0xB3) >= 2; }));
    rig.receiver->ScanActivity(0);
    EXPECT_FALSE(rig.receiver->IsActivityRunning());
}

// Register requests on the receiver: a known register returns its bytes, and an unknown address
// gives DJ_DEVICE_ERROR with the HID++ error in status. A device answer of error 5 comes back as
// DJ_TOO_MANY_DEVICES.
TEST(Receiver, RegistersOfTheReceiver)
{
    ReceiverRig rig;
    ASSERT_NE(rig.Start(), nullptr);
    uint8_t data[3] = {1};
    int status = -1;
    EXPECT_EQ(rig.receiver->GetRegister(0xF1, 3, data, &status), DJ_SUCCESS);
    EXPECT_EQ(Bytes(data, data + 3), (Bytes{1, 0x12, 0x03}));
    EXPECT_EQ(rig.receiver->GetRegister(0x99, 3, data, &status), DJ_DEVICE_ERROR);
    EXPECT_EQ(status, HPP_ERR_INVALID_ADDRESS);
    rig.model->addFault(RegisterFault::error(5).on(0x99));
    EXPECT_EQ(rig.receiver->SetRegister(0x99, 3, data, &status), DJ_TOO_MANY_DEVICES);
    const FirmwareVersion version = rig.receiver->GetFirmwareVersion();
    EXPECT_STREQ(version.prefix, "RQR");
    EXPECT_EQ(version.major, 0x12);
    EXPECT_EQ(version.build, 0x45);
    EXPECT_EQ(version.blVersion, 0x02);
}

// ---- removal while the receiver is busy ----

TEST(ReceiverThreads, UnplugWhileACallerWaits)
{
    // The request to 0xF1 gets no answer, so only the unplug can end the caller's wait. The
    // removal waits for the caller's hold, and both the device and the receiver are removed.
    ReceiverRig rig;
    // Before the start: the receiver's scan retry timer reads it on its own thread.
    GetDJSettings().registerTimeoutMs = 20000;
    ASSERT_NE(rig.StartWith(Hidpp10()), 0u);
    // The silence applies to every request, so resends go unanswered too.
    rig.model->addFault(RegisterFault::silence().on(0xF1).always());
    const uint64_t handle = rig.receiver->GetHandle();
    const size_t before = rig.model->accessCount(0x81, 0xF1);
    // The lambda holds rig by reference; caller.get() below ends it while rig is still alive.
    auto caller = std::async(std::launch::async, [&] {
        Held<CReceiver> receiver(rig.host, handle);
        uint8_t data[3] = {1};
        int status = 0;
        receiver->GetRegister(0xF1, 3, data, &status);
        return status;
    });
    // Unplugging only after the request has reached the model makes the unplug fall during the
    // wait.
    ASSERT_TRUE(WaitUntil([&] { return rig.model->accessCount(0x81, 0xF1) > before; }));
    const auto start = Clock::now();
    rig.unit->unplug();
    EXPECT_EQ(rig.host.RemoveDevice(handle), 1);  // waits for the caller
    rig.receiver = nullptr;
    EXPECT_EQ(caller.get(), HPP_ERR_DEVICE_REMOVAL);
    EXPECT_LT(Clock::now() - start, Millis(GetDJSettings().registerTimeoutMs));  // ended by the removal
    // Two removals, the paired device's and the receiver's, and no handles remain.
    EXPECT_EQ(rig.host.Count(DJ_EVENT_DEVICE_REMOVAL), 2u);
    EXPECT_TRUE(rig.host.Handles().empty());
}

// Removing the receiver during a burst of 300 power-up reports at index 1 ends the burst's events:
// none comes after the removal.
TEST(ReceiverThreads, StopDuringANotificationBurst)
{
    ReceiverRig rig;
    ASSERT_NE(rig.StartWith(Hidpp10()), 0u);
    rig.model->burst(300, sim::ReceiverModel::shortReport(1, 0x4B, 0, {0, 0, 0}));
    // Waiting for five events puts the removal after the burst has begun.
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_DEVICE_POWER_UP, 5));
    const uint64_t handle = rig.receiver->GetHandle();
    EXPECT_EQ(rig.host.RemoveDevice(handle), 1);
    rig.receiver = nullptr;
    const size_t raised = rig.host.Count(DJ_EVENT_DEVICE_POWER_UP);
    // The removal can cut the burst short, but never more events than reports are raised.
    EXPECT_LE(raised, 300u);
    // Nothing after the removal: the receiver and its threads are gone, so no
    // event can show that none comes; a short pause gives a late one its chance.
    std::this_thread::sleep_for(Millis(20));
    EXPECT_EQ(rig.host.Count(DJ_EVENT_DEVICE_POWER_UP), raised);
    EXPECT_EQ(rig.host.Events().back().type, DJ_EVENT_DEVICE_REMOVAL);
}

// Four threads call ScanActivity 40 times each, starting it with 5 or stopping it with 0 at
// random. After they join, a start and a stop must still read as running and stopped.
TEST(ReceiverThreads, ScanActivityFromSeveralThreads)
{
    ReceiverRig rig;
    GetDJSettings().activityFirstWaitMs = 1;
    ASSERT_NE(rig.StartWith(Hidpp10()), 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Seeding by thread number makes each thread's sequence repeatable; the interleaving
            // of threads still varies.
            std::mt19937 random{unsigned(t)};
            for (int i = 0; i < 40; ++i)
                rig.receiver->ScanActivity(random() % 2 ? 5 : 0);
        });
    }
    for (auto& thread : threads)
        thread.join();
    rig.receiver->ScanActivity(5);
    EXPECT_TRUE(rig.receiver->IsActivityRunning());
    rig.receiver->ScanActivity(0);
    EXPECT_FALSE(rig.receiver->IsActivityRunning());
}
