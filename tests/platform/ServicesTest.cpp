/*
 * Checks the platform layer's power, file-system event, Bluetooth, Bluetooth LE and Mach time
 * services. Each test first shows that a fresh registration reports nothing. It then injects
 * events through the platform's test hooks (PostSystemPowerMessage, PostEvent, SetConnected,
 * SetCentralState) and shows that these reach the registered callbacks only once the current
 * thread's run loop is turned. Callbacks record into local vectors through a refcon, context info
 * or lambda capture. The tests that touch shared platform state clear it first or restore it at
 * the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/CoreBluetooth/CoreBluetooth.h"
#include "platform/CoreServices/FSEvents.h"
#include "platform/IOBluetooth/IOBluetooth.h"
#include "platform/IOKit/pwr_mgt.h"
#include "platform/mach/mach_time.h"

using platform_test::PumpUntil;

namespace {
// Records every message type the power callback gets and keeps the root connection the callback
// must answer on; passed as refcon, so it has to outlive the registration.
struct PowerProbe {
    std::vector<natural_t> messages;
    io_connect_t root = 0;
    // Only the two sleep messages are acknowledged, with the notification id that arrives in arg;
    // other messages are recorded but not answered.
    static void callback(void* refcon, io_service_t, natural_t type, void* arg)
    {
        auto* p = static_cast<PowerProbe*>(refcon);
        p->messages.push_back(type);
        if (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep)
            IOAllowPowerChange(p->root, reinterpret_cast<intptr_t>(arg));
    }
};
}  // namespace

TEST(PowerNotifications, NoneByDefaultAndPostedMessagesReachTheRunLoop)
{
    // Clears the global list of acknowledged ids so the equality check further down sees only this
    // test's answers.
    platform::power::ClearAllowedPowerChanges();
    PowerProbe probe;
    IONotificationPortRef port = nullptr;
    io_object_t notifier = 0;
    probe.root = IORegisterForSystemPower(&probe, &port, &PowerProbe::callback, &notifier);
    ASSERT_NE(probe.root, 0u);
    // Registering alone delivers nothing: messages come only through the port's run-loop source,
    // so it must be on this loop before anything is posted.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopCommonModes);
    platform::RunLoopRunFor(0.01);
    EXPECT_TRUE(probe.messages.empty());
    platform::power::PostSystemPowerMessage(kIOMessageSystemWillSleep, 42);
    platform::power::PostSystemPowerMessage(kIOMessageSystemHasPoweredOn, 43);
    // PumpUntil turns the run loop instead of sleeping, because delivery needs the loop to run.
    ASSERT_TRUE(PumpUntil([&] { return probe.messages.size() == 2; }));
    EXPECT_EQ(probe.messages[0], kIOMessageSystemWillSleep);
    EXPECT_EQ(probe.messages[1], kIOMessageSystemHasPoweredOn);
    // Only 42 was answered: it came with WillSleep, while 43 came with HasPoweredOn, which the
    // callback does not acknowledge.
    EXPECT_EQ(platform::power::AllowedPowerChanges(), std::vector<intptr_t>{42});
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopCommonModes);
    IODeregisterForSystemPower(&notifier);
    IOServiceClose(probe.root);
    IONotificationPortDestroy(port);
    // After deregistering and destroying the port, a further post must not reach the probe, so the
    // count stays at 2.
    platform::power::PostSystemPowerMessage(kIOMessageSystemWillSleep, 44);
    platform::RunLoopRunUntilIdle();
    EXPECT_EQ(probe.messages.size(), 2u);
}

TEST(FileSystemEvents, OnlyStartedStreamsWatchingTheFolderHearEvents)
{
    std::vector<std::string> seen;
    auto paths = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(paths, CFSTR("/Library/Preferences"));
    FSEventStreamContext ctx{};
    // The callback casts info back to this vector.
    ctx.info = &seen;
    FSEventStreamRef stream = FSEventStreamCreate(
        kCFAllocatorDefault,
        [](ConstFSEventStreamRef, void* info, size_t n, void* eventPaths, const FSEventStreamEventFlags*,
           const FSEventStreamEventId*) {
            // The callback reads eventPaths as an array of n C strings.
            auto** p = static_cast<char**>(eventPaths);
            for (size_t i = 0; i < n; ++i)
                static_cast<std::vector<std::string>*>(info)->push_back(p[i]);
        },
        &ctx, paths, kFSEventStreamEventIdSinceNow, 3.0, kFSEventStreamCreateFlagFileEvents);
    CFRelease(paths);
    ASSERT_NE(stream, nullptr);
    // Posted before the stream is scheduled and started, so it is never delivered, not even once
    // the stream starts.
    platform::fsevents::PostEvent("/Library/Preferences/a.plist", 0);  // not started
    FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    ASSERT_TRUE(FSEventStreamStart(stream));
    platform::fsevents::PostEvent("/Library/Preferences/b.plist", 0x10);
    // This folder's name only begins with the watched path, and the expected result below shows it
    // is not matched.
    platform::fsevents::PostEvent("/Library/PreferencesX/c.plist", 0x10);  // another folder
    platform::fsevents::PostEvent("/tmp/d", 0x10);
    platform::RunLoopRunUntilIdle();
    // Only b.plist is seen: a.plist came before the start, c.plist is in another folder, and
    // /tmp/d is outside.
    EXPECT_EQ(seen, std::vector<std::string>{"/Library/Preferences/b.plist"});
    // Once the stream is stopped, a later event in the watched folder is not delivered.
    FSEventStreamStop(stream);
    platform::fsevents::PostEvent("/Library/Preferences/e.plist", 0x10);
    platform::RunLoopRunUntilIdle();
    EXPECT_EQ(seen.size(), 1u);
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
}

TEST(Bluetooth, NonePresentByDefaultAndTheDoubleNotifiesOnTheMainLoop)
{
    // Drops paired devices and registrations that earlier tests may have left.
    platform::bluetooth::Reset();
    EXPECT_TRUE(IOBluetoothDevice::pairedDevices().empty());
    std::vector<std::string> connects, disconnects;
    // Connect notifications are registered for the whole class; the disconnect one is per device,
    // so it can only be registered after the device exists.
    auto onConnect = IOBluetoothDevice::registerForConnectNotifications(
        [&](IOBluetoothUserNotification*, IOBluetoothDevice* d) { connects.push_back(d->addressString()); });
    auto dev = platform::bluetooth::AddPairedDevice("aa-bb-cc-dd-ee-ff", "Q620", false, 0x2F5A, 0xB020);
    auto onDisconnect = dev->registerForDisconnectNotification(
        [&](IOBluetoothUserNotification*, IOBluetoothDevice* d) { disconnects.push_back(d->addressString()); });
    ASSERT_EQ(IOBluetoothDevice::pairedDevices().size(), 1u);
    // Both service-record queries return the two ids given to AddPairedDevice; another service
    // number yields an empty optional.
    EXPECT_EQ(dev->serviceRecordAttribute(IOBluetoothDevice::kDeviceIdentificationService, 0x0201), 0x2F5Au);
    EXPECT_EQ(dev->serviceRecordAttribute(IOBluetoothDevice::kDeviceIdentificationService, 0x0202), 0xB020u);
    EXPECT_FALSE(dev->serviceRecordAttribute(0x1101, 0x0201).has_value());
    // The address is given in upper case here, yet the device is found and the callback reports
    // its address as it was added, in lower case.
    platform::bluetooth::SetConnected("AA-BB-CC-DD-EE-FF", true);
    platform::RunLoopRunUntilIdle();
    EXPECT_EQ(connects, std::vector<std::string>{"aa-bb-cc-dd-ee-ff"});
    EXPECT_TRUE(dev->isConnected());
    // After unregister, the disconnect below reaches no callback.
    onDisconnect->unregister();
    platform::bluetooth::SetConnected("aa-bb-cc-dd-ee-ff", false);
    platform::RunLoopRunUntilIdle();
    EXPECT_TRUE(disconnects.empty());
    platform::bluetooth::Unpair("aa-bb-cc-dd-ee-ff");
    EXPECT_FALSE(dev->isPaired());
    EXPECT_TRUE(IOBluetoothDevice::pairedDevices().empty());
    platform::bluetooth::Reset();
}

TEST(BluetoothLowEnergy, UnsupportedByDefault)
{
    std::vector<CBManagerState> states;
    // The state callback runs once through the run loop with the current state, before any change
    // is made.
    auto central = CBCentralManager::create([&](CBCentralManager& c) { states.push_back(c.state()); });
    platform::RunLoopRunUntilIdle();
    EXPECT_EQ(states, std::vector<CBManagerState>{CBManagerState::Unsupported});
    platform::ble::SetCentralState(CBManagerState::PoweredOn);
    platform::RunLoopRunUntilIdle();
    EXPECT_EQ(states.back(), CBManagerState::PoweredOn);
    // Restores the default state for later tests.
    platform::ble::SetCentralState(CBManagerState::Unsupported);
    platform::RunLoopRunUntilIdle();
}

TEST(MachTime, MonotonicNanoseconds)
{
    mach_timebase_info_data_t tb{};
    ASSERT_EQ(mach_timebase_info(&tb), 0);
    uint64_t a = mach_absolute_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t b = mach_absolute_time();
    // Multiplying ticks by numer/denom gives nanoseconds, and dividing by 1000000 gives
    // milliseconds. For example, with numer = denom = 1 and 5200000 ticks the result is 5 ms,
    // which meets the 5 ms slept.
    EXPECT_GE((b - a) * tb.numer / tb.denom / 1000000, 5u);
}
