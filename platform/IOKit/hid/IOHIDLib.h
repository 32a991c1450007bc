#pragma once
// The HID manager and HID devices of the framework stand-in, over the backend
// chosen with platform::hid::SetBackend.
//
// - A manager sees the backend's nodes that match its matching dictionary
//   (keys compared with the device's properties; "DeviceUsagePairs",
//   "DeviceUsagePage" and "DeviceUsage" match any of the device's
//   collections). Each device has one IOHIDDeviceRef per manager, the same
//   object for the manager's whole life.
// - Matching and removal call-backs run on the run loop the manager is
//   scheduled on; scheduling reports the devices already present.
// - Input reports reach the callback on the run loop the device is scheduled
//   on, copied into the caller's buffer (report ID first). A device must be
//   open (and scheduled) to receive input and to set reports.
// - IOHIDDeviceClose, IOHIDDeviceUnscheduleFromRunLoop and releasing the last
//   reference wait, from another thread, for an input call-back that is
//   running; afterwards no call-back of the device runs.
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/IOKit/IOKitLib.h"

struct __IOHIDManager;
struct __IOHIDDevice;
typedef __IOHIDManager* IOHIDManagerRef;
typedef __IOHIDDevice* IOHIDDeviceRef;

enum IOHIDReportType { kIOHIDReportTypeInput = 0, kIOHIDReportTypeOutput = 1, kIOHIDReportTypeFeature = 2 };
enum : IOOptionBits { kIOHIDOptionsTypeNone = 0, kIOHIDOptionsTypeSeizeDevice = 1 };

typedef void (*IOHIDCallback)(void* context, IOReturn result, void* sender);
typedef void (*IOHIDDeviceCallback)(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
typedef void (*IOHIDReportCallback)(void* context, IOReturn result, void* sender, IOHIDReportType type,
                                    uint32_t reportID, uint8_t* report, CFIndex reportLength);

// Property keys.
#define kIOHIDTransportKey "Transport"
#define kIOHIDVendorIDKey "VendorID"
#define kIOHIDProductIDKey "ProductID"
#define kIOHIDVersionNumberKey "VersionNumber"
#define kIOHIDManufacturerKey "Manufacturer"
#define kIOHIDProductKey "Product"
#define kIOHIDSerialNumberKey "SerialNumber"
#define kIOHIDLocationIDKey "LocationID"
#define kIOHIDPrimaryUsageKey "PrimaryUsage"
#define kIOHIDPrimaryUsagePageKey "PrimaryUsagePage"
#define kIOHIDDeviceUsageKey "DeviceUsage"
#define kIOHIDDeviceUsagePageKey "DeviceUsagePage"
#define kIOHIDDeviceUsagePairsKey "DeviceUsagePairs"
#define kIOHIDMaxInputReportSizeKey "MaxInputReportSize"
#define kIOHIDMaxOutputReportSizeKey "MaxOutputReportSize"
#define kIOHIDMaxFeatureReportSizeKey "MaxFeatureReportSize"

// Manager.
CFTypeID IOHIDManagerGetTypeID();
IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options);
IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, IOOptionBits options);
// Stops the manager's call-backs; its device list stays readable.
IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options);
void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching);
void IOHIDManagerSetDeviceMatchingMultiple(IOHIDManagerRef manager, CFArrayRef multiple);
// The devices present now (the caller releases the set); null before any
// matching was set.
CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef manager);
void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context);
void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context);
void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode);
void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode);

// Device.
CFTypeID IOHIDDeviceGetTypeID();
IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options);
IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options);
// The property, owned by the device (do not release); null when absent.
CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key);
Boolean IOHIDDeviceConformsTo(IOHIDDeviceRef device, uint32_t usagePage, uint32_t usage);
io_service_t IOHIDDeviceGetService(IOHIDDeviceRef device);
void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode);
void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode);
void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report, CFIndex reportLength,
                                            IOHIDReportCallback callback, void* context);
// Writes one report: `report` holds the whole report, report ID first when
// reportID is not 0. Returns kIOReturnNotOpen when the device is not open,
// kIOReturnNoDevice once it is gone, or the backend's failure mapped by
// platform::IOReturnFromErrno.
IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                              const uint8_t* report, CFIndex reportLength);

namespace platform::hid {
// For tests: while set, IOHIDManagerCreate answers null (no manager can be made).
void SetManagerUnavailable(bool unavailable);
}  // namespace platform::hid
