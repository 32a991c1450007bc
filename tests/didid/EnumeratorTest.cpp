// The library's enumeration as a client sees it through DJ_Initialize and the
// callback: the first enumeration on the library's own thread, records and
// handles, receivers plugged and unplugged later, the wait for paired
// devices, bootloader devices, restarts, and the enumerator's tables.
#include "LibraryRig.h"

#include "SupportedReceivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

using namespace didid_test;
using Clock = std::chrono::steady_clock;
using sim::PairedDevice;

namespace {

PairedDevice Hidpp10(uint16_t wpid) { return PairedDevice::hidpp10Device(wpid); }

// DJ_Initialize called from a thread of its own that runs no run loop, with a
// block waiting on that thread's run loop.
struct CallerRun {
    DJ_STATUS status = DJ_GENERIC_DFU_ERROR;
    std::thread::id thread;
    Clock::duration took{};
    bool blockRan = true;
};

CallerRun InitializeFromThread(LibraryWorld& world)
{
    CallerRun run;
    std::thread caller([&] {
        run.thread = std::this_thread::get_id();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        CFRunLoopPerformBlock(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, [ran] { *ran = true; });
        const auto start = Clock::now();
        run.status = world.Initialize();
        run.took = Clock::now() - start;
        run.blockRan = *ran;
    });
    caller.join();
    return run;
}

std::string Text(const char* field) { return std::string(field, strnlen(field, 80)); }

bool StartsWith(const char* text, const std::string& prefix) { return Text(text).rfind(prefix, 0) == 0; }

uint32_t IndexOfHandle(uint64_t handle) { return uint32_t(handle >> 24) & 0xFF; }

// For tests that check that the first enumeration ends as soon as every
// paired device has reported, not at its limit: a limit so long that only a
// wait that missed the end reaches it, however loaded the machine.
Millis RoomyEnumerationLimit()
{
    GetDJSettings().enumerationWaitMs = 30000;
    return Millis(GetDJSettings().enumerationWaitMs);
}

// Position of the first event that matches (events.size() when none does).
size_t PositionOf(const std::vector<Event>& events, const Event& wanted)
{
    return size_t(std::find(events.begin(), events.end(), wanted) - events.begin());
}

}  // namespace

// A gaming receiver with two HID++ 2.0 devices and one HID++ 1.0 device, an
// Orrindel receiver, a receiver whose collections never complete its mask, and
// the mouse: every arrival with its record, ENUMERATION COMPLETE once and last,
// all on the library's threads; later a receiver plugged, its lock, an
// unpairing, an unplug, a restart.
TEST(Enumeration, FirstEnumerationAndAfter)
{
    LibraryWorld world;
    const Millis limit = RoomyEnumerationLimit();
    auto& dj = world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL, std::nullopt, false);
    auto first = std::make_shared<sim::CoreDevice>(true);
    auto second = std::make_shared<sim::CoreDevice>(true);
    second->firmware->setEntity(0, {0, "RQM", 0x0203, 0x0042});
    dj.receiver->pair(1, PairedDevice::hidpp20Device(first, 0x4E20));
    dj.receiver->pair(2, PairedDevice::hidpp20Device(second, 0x4E21));
    dj.receiver->pair(4, Hidpp10(0x4E22));
    dj.plug();
    auto& orrindel = world.AddReceiver(0x5C0A, DJ_WIRELESS_ORRINDEL);
    auto& unmet = world.AddReceiver(0x5C08, DJ_WIRELESS_VASKIN);
    const uint64_t mouse = world.PlugMouse();

    const CallerRun run = InitializeFromThread(world);
    ASSERT_EQ(run.status, DJ_SUCCESS);
    EXPECT_FALSE(run.blockRan);
    EXPECT_LT(run.took, limit);

    const std::vector<Recorded> all = world.client.All();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().event, (Event{DJ_EVENT_ENUMERATION_COMPLETE, 0, 0}));
    EXPECT_EQ(world.client.Count(DJ_EVENT_ENUMERATION_COMPLETE), 1u);
    for (const Recorded& r : all)
        EXPECT_NE(r.thread, run.thread) << DJ_EventToString(r.event.type);
    EXPECT_EQ(world.client.Count(DJ_EVENT_DEVICE_ARRIVAL), 5u);

    const uint64_t rh = world.HandleOf(0x5B07);
    const uint64_t oh = world.HandleOf(0x5C0A);
    ASSERT_NE(rh, 0u);
    ASSERT_NE(oh, 0u);
    for (uint64_t receiver : {rh, oh}) {
        EXPECT_EQ(IndexOfHandle(receiver), 0xFFu) << std::hex << receiver;
        EXPECT_EQ(receiver >> 56, 0xFFu) << std::hex << receiver;
        const auto arrival = world.client.Find(DJ_EVENT_DEVICE_ARRIVAL, receiver);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->event.parameter, 0u);
        EXPECT_EQ(arrival->infoStatus, DJ_SUCCESS);  // the record is readable inside the callback
    }

    struct Expected {
        uint64_t handle;
        uint32_t devType;
        uint64_t parent;
        uint32_t radioType;
        uint32_t modelId;
        std::string name;  // prefix
        std::string fw;
        std::string sn;
        std::string bl;
        uint16_t vendor, product, release;
    };
    const uint64_t p1 = world.Paired(rh, 1), p2 = world.Paired(rh, 2), p4 = world.Paired(rh, 4);
    const Expected expected[] = {
        {rh, 0, 0, 9, 0x2F5A5B07, "Gaming Ambrel receiver [", "RQR_012_003_00045", "5B07C0DE", "BL_002_010", 0x2F5A,
         0x5B07, 0x1201},
        {oh, 0, 0, 0, 0x2F5A5C0A, "Orrindel receiver [", "RQR_012_003_00045", "", "BL_002_010", 0x2F5A, 0x5C0A, 0x1201},
        {p1, 1, rh, 9, 0x34E20, "Paired device", "MPM_001_000_00001", "4E20-11-22-33-44", "BL_000_000", 0, 0, 0},
        {p2, 1, rh, 9, 0x34E21, "Paired device", "RQM_002_003_00042", "4E21-11-22-33-44", "BL_000_000", 0, 0, 0},
        {p4, 1, rh, 9, 0x34E22, "Paired device", "RQM_005_001_00020", "4E22-11-22-33-44", "BL_001_004", 0, 0, 0},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name + " " + e.fw);
        ASSERT_NE(e.handle, 0u);
        const auto arrival = world.client.Find(DJ_EVENT_DEVICE_ARRIVAL, e.handle);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->event.parameter, e.parent);
        const _DJ_DEVICEINFO& info = arrival->info;
        EXPECT_EQ(info.DevType, e.devType);
        EXPECT_EQ(info.Parent, e.parent);
        EXPECT_EQ(info.RadioType, e.radioType);
        EXPECT_EQ(info.ModelID, e.modelId);
        EXPECT_TRUE(StartsWith(info.Name, e.name)) << info.Name;
        EXPECT_EQ(Text(info.FW), e.fw);
        EXPECT_EQ(Text(info.SN), e.sn);
        EXPECT_EQ(Text(info.BL), e.bl);
        EXPECT_EQ(info.VendorID, e.vendor);
        EXPECT_EQ(info.ProductID, e.product);
        EXPECT_EQ(info.VersionNumber, e.release);
        if (e.parent != 0) {
            EXPECT_EQ(e.handle >> 56, 0u) << std::hex << e.handle;
        }
    }
    EXPECT_EQ(IndexOfHandle(p1), 1u);
    EXPECT_EQ(IndexOfHandle(p2), 2u);
    EXPECT_EQ(IndexOfHandle(p4), 4u);
    // Paired devices arrive after their receiver.
    const auto events = world.client.Events();
    EXPECT_LT(PositionOf(events, {DJ_EVENT_DEVICE_ARRIVAL, rh, 0}),
              PositionOf(events, {DJ_EVENT_DEVICE_ARRIVAL, p1, rh}));

    // The receiver whose mask is never met stays in the map, unannounced; the mouse is not there.
    EXPECT_EQ(world.Enumerator().GetDeviceCount(), 6u);
    EXPECT_EQ(world.backend->openSessions(unmet.receiverId()), 0u);
    EXPECT_EQ(world.backend->openSessions(mouse), 0u);
    // (A retry that began before the last announcement asks for them again: they come.)
    EXPECT_TRUE(WaitUntil([&] { return world.Enumerator().GetPendingCount() == 0; }));

    // A receiver plugged later, and its pairing lock.
    world.client.Clear();
    auto& later = world.AddReceiver(0x5B01, DJ_WIRELESS_AMBREL);
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_ARRIVAL));
    const uint64_t lh = world.client.Events(DJ_EVENT_DEVICE_ARRIVAL).front().handle;
    EXPECT_EQ(lh, world.HandleOf(0x5B01));
    EXPECT_TRUE(StartsWith(world.Info(lh).Name, "Ambrel receiver ["));
    EXPECT_EQ(DJ_OpenReceiver(lh, 30), DJ_SUCCESS);
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_WIRELESS_STATUS));
    EXPECT_EQ(DJ_OpenReceiver(lh, 0), DJ_SUCCESS);
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_WIRELESS_STATUS, 2));
    EXPECT_EQ(world.client.Events(DJ_EVENT_WIRELESS_STATUS),
              (std::vector<Event>{{DJ_EVENT_WIRELESS_STATUS, lh, 4}, {DJ_EVENT_WIRELESS_STATUS, lh, 3}}));
    EXPECT_EQ(DJ_OpenReceiver(p1, 30), DJ_NOT_SUPPORTED);
    EXPECT_EQ(RegisterWrites(*later.receiver, 0xB2, {1, 0, 30}), 1u);

    // Unpairing: the device's removal.
    EXPECT_EQ(DJ_DisconnectDevice(p4), DJ_SUCCESS);
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL));
    EXPECT_EQ(world.client.Events(DJ_EVENT_DEVICE_REMOVAL).front(), (Event{DJ_EVENT_DEVICE_REMOVAL, p4, 1}));
    EXPECT_TRUE(WaitUntil([&] { return world.Paired(rh, 4) == 0; }));
    EXPECT_EQ(DJ_DisconnectDevice(p4), DJ_INVALID_HANDLE);

    // Unplugged: the paired devices go before their receiver, then the handles are unknown.
    world.client.Clear();
    dj.unplug();
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL, 3));
    const auto removals = world.client.Events(DJ_EVENT_DEVICE_REMOVAL);
    ASSERT_EQ(removals.size(), 3u);
    for (const Recorded& r : world.client.All())
        EXPECT_EQ(r.infoStatus, DJ_SUCCESS);  // each record readable inside its removal callback
    EXPECT_EQ(removals.back(), (Event{DJ_EVENT_DEVICE_REMOVAL, rh, 0}));
    EXPECT_EQ(std::set<uint64_t>({removals[0].handle, removals[1].handle}), std::set<uint64_t>({p1, p2}));
    // Readable until deleted, which follows the removal event.
    _DJ_DEVICEINFO info;
    for (uint64_t gone : {rh, p1, p2})
        EXPECT_TRUE(WaitUntil([&] { return DJ_GetDeviceInfo(gone, &info) == DJ_DEVICE_ERROR; }));
    EXPECT_EQ(world.Enumerator().GetDeviceCount(), 3u);
    // The receiver that never started leaves without an event.
    const uint64_t unmetHandle = world.HandleOf(0);  // no product ID in its record
    ASSERT_NE(unmetHandle, 0u);
    world.client.Clear();
    unmet.unplug();
    EXPECT_TRUE(WaitUntil([&] { return world.Enumerator().GetDeviceCount() == 2; }));
    EXPECT_EQ(DJ_GetDeviceInfo(unmetHandle, &info), DJ_DEVICE_ERROR);
    EXPECT_TRUE(world.client.Events().empty());

    // Deinitialised: every session closed, no event; started again: new handles only.
    std::set<uint64_t> seen = {rh, oh, lh, p1, p2, p4, unmetHandle};
    world.client.Clear();
    EXPECT_EQ(DJ_Deinitialize(), DJ_SUCCESS);
    EXPECT_TRUE(world.client.Events().empty());
    EXPECT_EQ(world.Enumerator().GetDeviceCount(), 0u);
    for (auto* unit : {&orrindel, &later})
        EXPECT_EQ(world.backend->openSessions(unit->receiverId()), 0u);
    dj.plug();
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    EXPECT_EQ(world.client.Events().back().type, DJ_EVENT_ENUMERATION_COMPLETE);
    EXPECT_EQ(world.client.Count(DJ_EVENT_DEVICE_ARRIVAL), 5u);  // three receivers, two paired devices
    for (const Event& e : world.client.Events(DJ_EVENT_DEVICE_ARRIVAL))
        EXPECT_TRUE(seen.insert(e.handle).second) << std::hex << e.handle;
}

// The first scan's announcements are lost: the retry timer fires during
// DJ_Initialize, on the library's thread, which returns before its limit.
TEST(Enumeration, RetryFiresDuringTheFirstEnumeration)
{
    LibraryWorld world;
    const Millis limit = RoomyEnumerationLimit();
    GetDJSettings().scanRetryIntervalMs = 60000;  // one retry (the first, soon), however slow the machine
    auto& unit = world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL, std::nullopt, false);
    unit.receiver->pair(1, Hidpp10(0x4E20));
    unit.receiver->pair(3, Hidpp10(0x4E21));
    unit.receiver->faultAnnouncements(-1);
    unit.plug();
    const CallerRun run = InitializeFromThread(world);
    ASSERT_EQ(run.status, DJ_SUCCESS);
    EXPECT_LT(run.took, limit);
    EXPECT_FALSE(run.blockRan);
    EXPECT_EQ(RegisterWrites(*unit.receiver, 0x02, {2, 0, 0}), 2u);
    const auto events = world.client.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back(), (Event{DJ_EVENT_ENUMERATION_COMPLETE, 0, 0}));
    for (const Recorded& r : world.client.All())
        EXPECT_NE(r.thread, run.thread);
}

// A paired device that never reports in time: ENUMERATION COMPLETE comes at
// the limit, the device's arrival after it. (Its answers to the scans are
// lost; it reports once the first enumeration has ended, however slow the
// machine.)
TEST(Enumeration, LateDeviceArrivesAfterTheLimit)
{
    LibraryWorld world;
    GetDJSettings().enumerationWaitMs = 250;
    auto& unit = world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL, std::nullopt, false);
    unit.receiver->pair(1, Hidpp10(0x4E20));
    unit.receiver->faultAnnouncements(-1, Millis(0), 100);
    unit.plug();
    const auto start = Clock::now();
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    EXPECT_GE(Clock::now() - start, Millis(GetDJSettings().enumerationWaitMs));
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_ENUMERATION_COMPLETE));
    EXPECT_EQ(world.client.Count(DJ_EVENT_DEVICE_ARRIVAL), 1u);  // the receiver alone
    unit.receiver->announce(1);
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 2));
    const auto events = world.client.Events();
    const uint64_t rh = world.HandleOf(0x5B07);
    const uint64_t paired = world.Paired(rh, 1);
    EXPECT_LT(PositionOf(events, {DJ_EVENT_ENUMERATION_COMPLETE, 0, 0}),
              PositionOf(events, {DJ_EVENT_DEVICE_ARRIVAL, paired, rh}));
    EXPECT_EQ(world.client.Count(DJ_EVENT_ENUMERATION_COMPLETE), 1u);
}

// Link changes are no arrivals; after a restart the first enumeration waits
// for exactly the devices paired now.
TEST(Enumeration, RestartWaitsForExactlyThePairedDevices)
{
    PairedRig rig({1});
    LibraryWorld& world = rig.world;
    sim::ReceiverUnit& unit = *rig.unit;
    unit.receiver->setLink(1, false);
    unit.receiver->setLink(1, true);
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_WIRELESS_STATUS, 2));
    EXPECT_TRUE(WaitUntil([&] { return world.Enumerator().GetPendingCount() == 0; }));

    unit.receiver->pair(2, Hidpp10(0x4E21));
    ASSERT_EQ(DJ_Deinitialize(), DJ_SUCCESS);
    world.client.Clear();
    // The second announcement comes late, but well within the limit.
    unit.receiver->faultAnnouncements(1, Millis(150));
    const Millis limit = RoomyEnumerationLimit();
    const auto start = Clock::now();
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    EXPECT_LT(Clock::now() - start, limit);
    const auto events = world.client.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back().type, DJ_EVENT_ENUMERATION_COMPLETE);
    const uint64_t rh = world.HandleOf(0x5B07);
    EXPECT_NE(world.Paired(rh, 1), 0u);
    EXPECT_NE(world.Paired(rh, 2), 0u);
    EXPECT_TRUE(WaitUntil([&] { return world.Enumerator().GetPendingCount() == 0; }));
}

// With no receiver the first enumeration does not wait; a second
// DJ_Initialize only replaces the callback.
TEST(Enumeration, NoReceiverAndSecondInitialize)
{
    // The second client outlives the library (the world deinitialises it):
    // a callback may still be running when the test's last check is done.
    RecordingClient other;
    LibraryWorld world;
    world.PlugMouse();
    const Millis limit = RoomyEnumerationLimit();
    const auto start = Clock::now();
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    EXPECT_LT(Clock::now() - start, limit);
    EXPECT_EQ(world.client.Events(), (std::vector<Event>{{DJ_EVENT_ENUMERATION_COMPLETE, 0, 0}}));
    EXPECT_EQ(world.worker.Refreshes(), 1);
    EXPECT_TRUE(world.Enumerator().IsStarted());

    ASSERT_EQ(DJ_Initialize(&RecordingClient::Callback, &other, nullptr), DJ_SUCCESS);
    world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL);
    ASSERT_TRUE(other.WaitFor(DJ_EVENT_DEVICE_ARRIVAL));
    EXPECT_EQ(other.Count(DJ_EVENT_ENUMERATION_COMPLETE), 0u);
    EXPECT_EQ(world.client.Count(DJ_EVENT_DEVICE_ARRIVAL), 0u);
    EXPECT_EQ(world.Enumerator().GetDeviceCount(), 1u);
    // Started after the first enumeration: the receiver asks for a repository refresh.
    EXPECT_EQ(world.worker.Refreshes(), 2);
}

// A receiver whose transport cannot start and a bootloader that cannot be
// opened raise nothing and leave the map; a receiver collection offered twice
// changes nothing.
TEST(Enumeration, DevicesThatCannotStart)
{
    LibraryWorld world;
    auto& receiver = world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL);
    sim::hid::TransportFaults faults;
    faults.failOpens = -1;
    world.backend->setFaults(receiver.receiverId(), faults);
    const uint64_t bootloader =
        world.backend->plug(sim::ReceiverBootloader::spec(0x5D03), std::make_shared<sim::ReceiverBootloader>());
    world.backend->setFaults(bootloader, faults);
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    EXPECT_EQ(world.client.Events(), (std::vector<Event>{{DJ_EVENT_ENUMERATION_COMPLETE, 0, 0}}));
    world.Enumerator().CleanUpDeviceMap();
    EXPECT_EQ(world.Enumerator().GetDeviceCount(), 0u);
    EXPECT_EQ(receiver.receiver->accesses().size(), 0u);

    // Openable again: plugged anew, it is found.
    receiver.unplug();
    receiver.plug();
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_ARRIVAL));
    EXPECT_EQ(world.Enumerator().GetDeviceCount(), 1u);
}

// A receiver with two collections and mask 3 starts when the second one
// arrives, once; the offer of a held collection changes nothing; a
// bootloader product ID makes nothing of HID++ collections.
TEST(Enumeration, CollectionsAndTheMask)
{
    LibraryWorld world;
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    CEnumerator& enumerator = world.Enumerator();
    auto& unit = world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL, sim::CollectionOrder::LongShort);
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_ARRIVAL));
    const uint64_t rh = world.HandleOf(0x5B07);
    EXPECT_EQ(RegisterWrites(*unit.receiver, 0x02, {2, 0, 0}), 0u);  // nothing paired: no announcement asked for

    // Offered again by hand (as the manager's scheduling does): nothing changes.
    std::vector<HID_CollectionInfo> collections;
    HID_DeviceInfo info;
    IOHIDDeviceRef device = nullptr;
    {
        CDevice* held = enumerator.GetDevice(rh);
        ASSERT_NE(held, nullptr);
        device = dynamic_cast<CReceiver*>(held)->GetIOHIDDevice();
        CFRetain(device);
        enumerator.ReleaseDevice(held);
    }
    HIDReadDevice(device, info, collections);
    ASSERT_EQ(collections.size(), 2u);
    for (HID_CollectionInfo& c : collections) {
        info.collection = c;
        EXPECT_EQ(enumerator.ProcessHidDevice(device, &info, &c), 1);  // owned
        EXPECT_EQ(enumerator.ProcessHPPDevice(device, &info, &c), 0);  // report ID already held
    }
    CFRelease(device);
    EXPECT_EQ(world.client.Count(DJ_EVENT_DEVICE_ARRIVAL), 1u);
    EXPECT_EQ(world.Enumerator().GetDeviceCount(), 1u);

    // A bootloader's product ID with HID++ collections: ignored.
    world.backend->plug(sim::hid::SimDeviceSpec::hidpp(0x5D07, "USB Receiver"), std::make_shared<sim::CoreDevice>());
    const uint64_t bootloader =
        world.backend->plug(sim::ReceiverBootloader::spec(0x5D01), std::make_shared<sim::ReceiverBootloader>());
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 2));
    const uint64_t bh = world.HandleOf(0x5D01, DJ_DEVICETYPE_HID_BOOTLOADER);
    EXPECT_EQ(world.client.Events(DJ_EVENT_DEVICE_ARRIVAL).back(), (Event{DJ_EVENT_DEVICE_ARRIVAL, bh, 0}));
    EXPECT_EQ(world.Enumerator().GetDeviceCount(), 2u);
    EXPECT_EQ(world.backend->openSessions(bootloader), 1u);
}

// A receiver turns into its bootloader and back: removals (the suppressed one
// held back), the bootloader's arrival with its record and, while the worker
// waits for it, event 6 and its handle; back, the receiver has a new handle.
TEST(Enumeration, ReceiverIntoItsBootloaderAndBack)
{
    PairedRig rig({1});
    LibraryWorld& world = rig.world;
    sim::ReceiverUnit& unit = *rig.unit;
    CEnumerator& enumerator = world.Enumerator();
    const uint64_t rh = rig.receiver;
    const uint64_t paired = rig.first;
    ASSERT_NE(paired, 0u);
    world.client.Clear();

    enumerator.SetBootloaderWait(0x2F5A5B07);
    enumerator.SetSuppressedRemoval(rh);
    unit.enterBootloader();
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_ARRIVAL));
    const Event arrival = world.client.Events(DJ_EVENT_DEVICE_ARRIVAL).front();
    EXPECT_EQ(world.client.Events(), (std::vector<Event>{{DJ_EVENT_DEVICE_REMOVAL, paired, 1}, arrival}));
    EXPECT_TRUE(enumerator.RemovalWasSuppressed());
    const auto record = world.client.Find(DJ_EVENT_DEVICE_ARRIVAL, arrival.handle);
    ASSERT_TRUE(record);
    EXPECT_EQ(IndexOfHandle(arrival.handle), 0xFFu);
    EXPECT_EQ(record->info.DevType, uint32_t(DJ_DEVICETYPE_HID_BOOTLOADER));
    EXPECT_EQ(record->info.ModelID, 0x2F5A5D07u);
    EXPECT_EQ(record->info.Parent, 0u);
    EXPECT_EQ(Text(record->info.BL), "BL_002_015");
    EXPECT_TRUE(StartsWith(record->info.Name, "Ambrel receiver [")) << record->info.Name;
    EXPECT_EQ(record->info.ProductID, 0x5D07);
    // Recorded once the bootloader device has started (its arrival raised).
    ASSERT_TRUE(WaitUntil([&] { return !world.worker.EventsSet().empty(); }));
    EXPECT_EQ(enumerator.GetBootloaderHandle(), arrival.handle);
    EXPECT_EQ(world.worker.EventsSet(), (std::vector<DFUWorkerEvent>{DFU_EVENT_BOOTLOADER_ARRIVED}));

    enumerator.SetBootloaderWait(0);
    enumerator.SetSuppressedRemoval(0);
    world.client.Clear();
    unit.leaveBootloader();
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_DEVICE_ARRIVAL, 2));
    const auto events = world.client.Events();
    EXPECT_EQ(events.front(), (Event{DJ_EVENT_DEVICE_REMOVAL, arrival.handle, 4}));
    const uint64_t back = world.HandleOf(0x5B07);
    EXPECT_NE(back, rh);
    EXPECT_NE(back, 0u);
    EXPECT_NE(world.Paired(back, 1), paired);
    EXPECT_EQ(world.worker.EventsSet().size(), 1u);  // no second event 6
}

TEST(Enumeration, ManagerUnavailable)
{
    RecordingClient other;  // outlives the library, as above
    LibraryWorld world;
    world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL);
    platform::hid::SetManagerUnavailable(true);
    EXPECT_EQ(world.Initialize(), DJ_RESOURCE_ERROR);
    EXPECT_FALSE(world.Enumerator().IsRunning());
    platform::hid::SetManagerUnavailable(false);
    // No callback was kept: a later start with another client reports to it only.
    ASSERT_EQ(DJ_Initialize(&RecordingClient::Callback, &other, ""), DJ_SUCCESS);
    EXPECT_TRUE(world.client.Events().empty());
    EXPECT_EQ(other.Count(DJ_EVENT_DEVICE_ARRIVAL), 1u);
}

// ---- tables ----

TEST(EnumeratorTables, SupportedReceivers)
{
    CEnumerator enumerator;
    const auto& rows = enumerator.SupportedReceivers();
    ASSERT_EQ(rows.size(), 28u);
    std::map<uint32_t, int> byType;
    std::set<uint16_t> productIds;
    for (size_t i = 0; i < 18; ++i) {
        ++byType[rows[i].type];
        productIds.insert(rows[i].productId);
        const uint16_t mask = rows[i].productId == 0x5C0A ? 1 : rows[i].productId == 0x5C08 ? 0xB : 3;
        EXPECT_EQ(rows[i].mask, mask) << std::hex << rows[i].productId;
    }
    EXPECT_EQ(productIds.size(), 18u);
    EXPECT_EQ(byType, (std::map<uint32_t, int>{{4, 2}, {9, 6}, {2, 4}, {3, 4}, {10, 1}, {0, 1}}));
    for (size_t i = 18; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].productId, 0x5D01 + i - 18);
        EXPECT_EQ(rows[i].type, uint32_t(DJ_WIRELESS_BOOTLOADER));
        EXPECT_EQ(rows[i].mask, 0);
    }
    uint16_t mask = 0;
    EXPECT_EQ(enumerator.FindReceiver(0x5B07, &mask), 9u);
    EXPECT_EQ(mask, 3);
    EXPECT_EQ(enumerator.FindReceiver(0x5C08, &mask), 3u);
    EXPECT_EQ(mask, 0xB);
    EXPECT_EQ(enumerator.FindReceiver(0x5D07, &mask), 8u);
    EXPECT_EQ(enumerator.FindReceiver(0x5A20, &mask), 7u);
    EXPECT_EQ(enumerator.FindReceiver(0x0000, nullptr), 7u);
}

TEST(EnumeratorTables, HandleForms)
{
    struct Case {
        uint8_t index;
        uint64_t counter;
        uint64_t handle;
    };
    const Case cases[] = {
        {0xFF, 1, 0xFFFFFFFFFF000001ull},         {1, 1, 0x0000000001000001ull},
        {6, 0xFFFFFF, 0x0000000006FFFFFFull},     {0x7F, 0x123456, 0x000000007F123456ull},
        {0x80, 5, 0xFFFFFFFF80000005ull},         {1, 0x1000000, 0x0000000101000000ull},
        {0xFF, 0x1000001, 0xFFFFFFFEFF000001ull}, {3, 0xABCDEF123456ull, 0x00ABCDEF03123456ull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CEnumerator::MakeHandle(c.index, c.counter), c.handle)
            << std::hex << int(c.index) << " " << c.counter;
    // Past 2^24 no handle repeats, for paired devices and receivers alike.
    std::set<uint64_t> handles;
    for (uint64_t counter : {uint64_t(7), uint64_t(7) + (1u << 24), uint64_t(7) + (2u << 24)})
        for (uint8_t index : {uint8_t(1), uint8_t(0xFF)})
            EXPECT_TRUE(handles.insert(CEnumerator::MakeHandle(index, counter)).second);
}

// The counter values whose receiver handle would be ~0 (the default record)
// or the device-reference kind of FindDevice are skipped.
TEST(EnumeratorTables, ReservedHandlesAreSkipped)
{
    LibraryWorld world;
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    const uint64_t before = CEnumerator::SetHandleCounter(0xFFFFFE);
    world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL);
    const bool arrived = world.client.WaitFor(DJ_EVENT_DEVICE_ARRIVAL);
    // Back to small counters: their handles differ from the ones made here.
    CEnumerator::SetHandleCounter(before);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(world.client.Events(DJ_EVENT_DEVICE_ARRIVAL).front().handle, 0xFFFFFFFEFF000000ull);
}

TEST(EnumeratorTables, ReportIdsAndDispatch)
{
    struct Case {
        uint32_t page;
        uint32_t usage;
        uint8_t reportId;
    };
    const Case cases[] = {{0xFF00, 1, 0x10}, {0xFF00, 2, 0x11}, {0xFF00, 4, 0x11}, {0xFF00, 3, 0xFF},
                          {0xFF00, 0, 0xFF}, {0xFFB0, 1, 0xFF}, {0x0001, 2, 0xFF}};
    for (const Case& c : cases) {
        HID_CollectionInfo collection{};
        collection.usagePage = c.page;
        collection.usage = c.usage;
        EXPECT_EQ(CHPPEnum::GetReportId(collection), c.reportId) << std::hex << c.page << " " << c.usage;
    }
    // Collections that are neither HID++ (usages 1, 2) nor a bootloader's are
    // ignored before a device is made.
    CEnumerator enumerator;
    HID_DeviceInfo info{0x2F5A, 0x5B07, 0x0100, {}};
    for (const Case& c : {Case{0xFF00, 4, 0}, Case{0xFF00, 3, 0}, Case{0xFFB0, 2, 0}, Case{0x0001, 2, 0}}) {
        HID_CollectionInfo collection{};
        collection.usagePage = c.page;
        collection.usage = c.usage;
        collection.tag = 0x1234;
        EXPECT_EQ(enumerator.ProcessHidDevice(reinterpret_cast<IOHIDDeviceRef>(0x1000), &info, &collection), 0);
    }
    // Another vendor, or a product ID not in the list.
    HID_CollectionInfo hpp{};
    hpp.usagePage = 0xFF00;
    hpp.usage = 1;
    HID_DeviceInfo foreign{0x1234, 0x5B07, 0x0100, {}};
    HID_DeviceInfo mouse{0x2F5A, 0x5A20, 0x0100, {}};
    EXPECT_EQ(enumerator.ProcessHidDevice(reinterpret_cast<IOHIDDeviceRef>(0x1000), &foreign, &hpp), 0);
    EXPECT_EQ(enumerator.ProcessHidDevice(reinterpret_cast<IOHIDDeviceRef>(0x1000), &mouse, &hpp), 0);
    EXPECT_EQ(enumerator.GetDeviceCount(), 0u);
}

// The map's queries over receivers, a bootloader and paired devices.
TEST(EnumeratorTables, MapQueries)
{
    LibraryWorld world;
    CEnumerator& enumerator = world.Enumerator();
    EXPECT_EQ(enumerator.GetFirstAvailableReceiver(), 0u);
    EXPECT_EQ(enumerator.GetFirstAvailableWirelessDevice(), 0u);
    auto& unit = world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL, std::nullopt, false);
    unit.receiver->pair(2, Hidpp10(0x4E20));
    unit.receiver->pair(5, Hidpp10(0x4E21));
    unit.plug();
    world.backend->plug(sim::ReceiverBootloader::spec(0x5D03), std::make_shared<sim::ReceiverBootloader>());
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    const uint64_t receiver = world.HandleOf(0x5B07);
    const uint64_t bootloader = world.HandleOf(0x5D03, DJ_DEVICETYPE_HID_BOOTLOADER);
    const uint64_t second = world.Paired(receiver, 2), fifth = world.Paired(receiver, 5);
    std::vector<uint64_t> handles = {42};
    enumerator.GetAllDeviceHandles(handles);
    std::vector<uint64_t> expected = {receiver, bootloader, second, fifth};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(handles, expected);  // map order: unsigned handles, paired devices first
    EXPECT_EQ(enumerator.GetDeviceCount(), 4u);
    EXPECT_EQ(enumerator.GetFirstAvailableReceiver(), std::min(receiver, bootloader));
    EXPECT_EQ(enumerator.GetFirstAvailableWirelessDevice(), std::min(second, fifth));
    EXPECT_EQ(enumerator.FindDevice(receiver, 5), fifth);
    EXPECT_EQ(enumerator.FindDevice(receiver, 3), 0u);
    _DJ_DEVICEINFO info;
    EXPECT_EQ(enumerator.GetDeviceInfo(fifth, &info), 1);
    EXPECT_EQ(info.Parent, receiver);
    EXPECT_EQ(enumerator.GetDeviceInfo(fifth, nullptr), 0);
    EXPECT_EQ(enumerator.GetDeviceInfo(12345, &info), 0);
    // A removal of a device the map does not know changes nothing.
    EXPECT_EQ(enumerator.RemoveDevice(12345), 0);
    EXPECT_EQ(enumerator.GetDeviceCount(), 4u);
}

// Removal rules seen from inside the removal callback: the record is still
// there, the device is no longer handed out, a second removal answers 0, and
// nothing is added behind the receiver being removed. After Stop began
// nothing is added at all.
TEST(EnumeratorTables, RemovalClaimsAndRefusedAdditions)
{
    PairedRig rig({1});
    LibraryWorld& world = rig.world;
    CEnumerator& enumerator = world.Enumerator();
    const uint64_t rh = rig.receiver;
    const uint64_t paired = rig.first;
    CReceiver* receiver = nullptr;  // alive until its removal is through
    {
        CDevice* held = enumerator.GetDevice(rh);
        receiver = dynamic_cast<CReceiver*>(held);
        enumerator.ReleaseDevice(held);
    }
    ASSERT_NE(receiver, nullptr);

    struct Seen {
        uint64_t handle;
        DJ_STATUS info;
        int secondRemoval;
        bool handedOut;
        DJ_STATUS disconnect;
        int added;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    world.client.SetHook([&](const Event& e) {
        if (e.type != DJ_EVENT_DEVICE_REMOVAL)
            return;
        Seen s{e.handle, DJ_SUCCESS, 0, false, DJ_SUCCESS, 0};
        _DJ_DEVICEINFO info;
        s.info = DJ_GetDeviceInfo(e.handle, &info);
        s.secondRemoval = enumerator.RemoveDevice(e.handle);
        CDevice* device = enumerator.GetDevice(e.handle);
        s.handedOut = device != nullptr;
        enumerator.ReleaseDevice(device);
        s.disconnect = DJ_DisconnectDevice(e.handle);
        auto* late = new CWirelessDevice(receiver, 1);  // a device behind the departing receiver
        s.added = enumerator.AddDevice(late, 3);
        if (!s.added)
            delete late;
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
    });
    rig.unit->unplug();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 2;
    }));
    world.client.SetHook(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].handle, paired);
        EXPECT_EQ(seen[1].handle, rh);
        for (const Seen& s : seen) {
            EXPECT_EQ(s.info, DJ_SUCCESS);
            EXPECT_EQ(s.secondRemoval, 0);
            EXPECT_FALSE(s.handedOut);
            EXPECT_EQ(s.disconnect, DJ_INVALID_HANDLE);
            EXPECT_EQ(s.added, 0);
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return enumerator.GetDeviceCount() == 0; }));

    // Once Stop began: nothing is added.
    EXPECT_EQ(DJ_Deinitialize(), DJ_SUCCESS);
    auto* bootloader = new CHidDevice(&enumerator);
    EXPECT_EQ(enumerator.AddDevice(bootloader, kReceiverIndex), 0);
    delete bootloader;
}
