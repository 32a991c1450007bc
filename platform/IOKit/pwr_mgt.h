#pragma once
// System power notifications of the framework stand-in. This platform sends
// none by itself ("no power events"); tests post them with
// platform::power::PostSystemPowerMessage and read the answers with
// platform::power::AllowedPowerChanges.
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/IOKit/IOKitLib.h"

struct IONotificationPort;
typedef IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service, natural_t messageType,
                                          void* messageArgument);

constexpr natural_t kIOMessageCanSystemSleep = 0xE0000270u;
constexpr natural_t kIOMessageSystemWillSleep = 0xE0000280u;
constexpr natural_t kIOMessageSystemHasPoweredOn = 0xE0000300u;

// Registers for power messages; returns the root power-domain connection
// (never 0 here). The messages come through the port's run-loop source.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
kern_return_t IOServiceClose(io_connect_t connect);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
void IONotificationPortDestroy(IONotificationPortRef notify);

namespace platform::power {
// Delivers a power message to every registration, on the run loop its port's
// source was added to (registrations whose source is in no run loop miss it).
void PostSystemPowerMessage(natural_t messageType, intptr_t argument);
// The notification IDs passed to IOAllowPowerChange so far, in order.
std::vector<intptr_t> AllowedPowerChanges();
void ClearAllowedPowerChanges();
}  // namespace platform::power
