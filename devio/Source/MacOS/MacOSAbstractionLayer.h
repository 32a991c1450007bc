/*
 * Declares three things with one set of signatures: the interface of the wrapped HID, registry and
 * Core Foundation calls, the forwarding base that bus and transport classes inherit, and the
 * built-in implementation that calls the platform. Because all three share those signatures, a
 * call site written against the base compiles unchanged whichever implementation is installed.
 * Only the base keeps state, the installed pointer that it reads through impl().
 */
#pragma once
// The replaceable wrapper of the hardware layer's HID, registry and object
// calls. The HID bus and the HID device transport derive from
// MacOSAbstractionLayer and make these calls through it; a test or a recorder
// installs its own IMacOSAbstractionLayer with SetAbstractionLayerImpl.
#include "platform/CoreFoundation/CFBase.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/IOKit/IOKitLib.h"
#include "platform/IOKit/hid/IOHIDLib.h"

namespace devio {

// Every member is pure virtual and has the exact signature of the platform function of that name,
// so a replacement implements each one without adapting its arguments.
class IMacOSAbstractionLayer {
public:
    // Returns a new manager; under the Create rule the caller owns the built-in result and
    // releases it with CFRelease.
    virtual IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options) = 0;
    virtual IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options) = 0;
    // Its result is a set of IOHIDDeviceRef values; when the platform produced it, the caller owns
    // it under the Copy rule.
    virtual CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef manager) = 0;
    // With the platform call, null matching makes the manager match every HID device.
    virtual void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching) = 0;
    virtual void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback,
                                                            void* context) = 0;
    virtual void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback,
                                                           void* context) = 0;
    // Schedules the manager's matching and removal callbacks on a run loop and mode; they are
    // delivered only while that loop runs in that mode.
    virtual void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop,
                                                 CFStringRef runLoopMode) = 0;
    // Returns an io_service_t, which can be passed as the entry of IORegistryEntryGetPath.
    virtual io_service_t IOHIDDeviceGetService(IOHIDDeviceRef device) = 0;
    virtual kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, char* path) = 0;
    virtual void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop,
                                                CFStringRef runLoopMode) = 0;
    virtual void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop,
                                                  CFStringRef runLoopMode) = 0;
    virtual IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options) = 0;
    // Sends reportLength bytes starting at report as a report of the given type and ID; the
    // platform returns kIOReturnSuccess when this works.
    virtual IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                                          const uint8_t* report, CFIndex reportLength) = 0;
    // Returns a property value that the caller does not own under the Get rule, or null when the
    // device has no such key.
    virtual CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) = 0;
    virtual IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options) = 0;
    // The context is handed back unchanged to each callback, so it must stay valid for as long as
    // the callback can fire.
    virtual void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report, CFIndex reportLength,
                                                        IOHIDReportCallback callback, void* context) = 0;
    virtual void CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void* context) = 0;
    // Every CFRetain needs one matching CFRelease; CFGetRetainCount only reports the current
    // count, and another thread can change it at once.
    virtual CFTypeRef CFRetain(CFTypeRef cf) = 0;
    virtual CFIndex CFGetRetainCount(CFTypeRef cf) = 0;
    virtual void CFRelease(CFTypeRef cf) = 0;
    virtual void CFRunLoopStop(CFRunLoopRef runLoop) = 0;
    // Its result is compared with values such as CFNumberGetTypeID() to check the type of a
    // property before casting it.
    virtual CFTypeID CFGetTypeID(CFTypeRef cf) = 0;

protected:
    // Protected and non-virtual, so no code can delete an implementation through this interface
    // and ownership stays with whoever installed it.
    ~IMacOSAbstractionLayer() = default;
};

// Base of the HID bus and the HID device transport: forwards every call,
// arguments and result unchanged, to the current implementation.
class MacOSAbstractionLayer : public IMacOSAbstractionLayer {
public:
    // Replaces the implementation for every bus and device of the process. The
    // object is not owned and must outlive its use; null brings back the
    // built-in implementation. Safe to call from any thread; meant to be set
    // before the first bus is made and restored after the last is gone.
    static void SetAbstractionLayerImpl(IMacOSAbstractionLayer* impl);

    // Each override forwards to impl() and keeps no state of its own, so any instance sees the
    // implementation that is installed at the time of the call.
    IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options) override;
    IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options) override;
    CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef manager) override;
    void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching) override;
    void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback,
                                                    void* context) override;
    void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback,
                                                   void* context) override;
    void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop,
                                         CFStringRef runLoopMode) override;
    io_service_t IOHIDDeviceGetService(IOHIDDeviceRef device) override;
    kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, char* path) override;
    void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode) override;
    void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop,
                                          CFStringRef runLoopMode) override;
    IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options) override;
    IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                                  const uint8_t* report, CFIndex reportLength) override;
    CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) override;
    IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options) override;
    void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report, CFIndex reportLength,
                                                IOHIDReportCallback callback, void* context) override;
    void CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void* context) override;
    CFTypeRef CFRetain(CFTypeRef cf) override;
    CFIndex CFGetRetainCount(CFTypeRef cf) override;
    void CFRelease(CFTypeRef cf) override;
    void CFRunLoopStop(CFRunLoopRef runLoop) override;
    CFTypeID CFGetTypeID(CFTypeRef cf) override;

protected:
    // Protected, so the base is destroyed only as part of a derived object.
    ~MacOSAbstractionLayer() = default;

private:
    // Returns the installed implementation, or the built-in one when the stored pointer is null;
    // it is static because the whole process shares the choice.
    static IMacOSAbstractionLayer& impl();
};

}  // namespace devio

// The built-in implementation: calls the platform function of each name.
class MacOSAbstractionLayerImpl : public devio::IMacOSAbstractionLayer {
public:
    // Declared outside namespace devio, so code that names it must not qualify it with devio::.
    IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options) override;
    IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options) override;
    CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef manager) override;
    void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching) override;
    void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback,
                                                    void* context) override;
    void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback,
                                                   void* context) override;
    void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop,
                                         CFStringRef runLoopMode) override;
    io_service_t IOHIDDeviceGetService(IOHIDDeviceRef device) override;
    kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, char* path) override;
    void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode) override;
    void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop,
                                          CFStringRef runLoopMode) override;
    IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options) override;
    IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                                  const uint8_t* report, CFIndex reportLength) override;
    CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) override;
    IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options) override;
    void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report, CFIndex reportLength,
                                                IOHIDReportCallback callback, void* context) override;
    void CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void* context) override;
    CFTypeRef CFRetain(CFTypeRef cf) override;
    CFIndex CFGetRetainCount(CFTypeRef cf) override;
    void CFRelease(CFTypeRef cf) override;
    void CFRunLoopStop(CFRunLoopRef runLoop) override;
    CFTypeID CFGetTypeID(CFTypeRef cf) override;
};
