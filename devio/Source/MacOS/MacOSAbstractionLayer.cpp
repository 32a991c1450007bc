/*
 * Routes each wrapped HID, registry and Core Foundation call through one process-wide
 * implementation pointer. The methods of MacOSAbstractionLayer look that pointer up anew on every
 * call and forward to it. When no implementation is installed they fall back to a
 * MacOSAbstractionLayerImpl built on first use, which calls the platform function of the same
 * name. Installing or clearing an implementation therefore affects the next call made through any
 * bus or device, but not a call that is already running.
 */
#include "MacOS/MacOSAbstractionLayer.h"

#include <atomic>

namespace devio {

namespace {
// The current implementation; null means the built-in one.
std::atomic<IMacOSAbstractionLayer*> gImpl{nullptr};

// Made on first use; function-local static initialization is thread-safe in C++11, so concurrent
// first calls get one shared instance that lives until the process exits.
IMacOSAbstractionLayer& builtIn()
{
    static MacOSAbstractionLayerImpl impl;
    return impl;
}
}  // namespace

// Stores the pointer without taking ownership, and nothing here ever deletes the object; a null
// pointer makes impl() use the built-in instance again.
void MacOSAbstractionLayer::SetAbstractionLayerImpl(IMacOSAbstractionLayer* impl)
{
    // Release pairs with the acquire load in impl(), so a thread that sees the new pointer also
    // sees everything written to that object before it was installed.
    gImpl.store(impl, std::memory_order_release);
}

IMacOSAbstractionLayer& MacOSAbstractionLayer::impl()
{
    // Read once into a local, so the null test and the dereference use the same value even if
    // another thread swaps the implementation in between.
    IMacOSAbstractionLayer* current = gImpl.load(std::memory_order_acquire);
    return current != nullptr ? *current : builtIn();
}

// Every forwarder below passes its arguments and its result through untouched and adds no checks,
// so null handles and failing IOReturn values reach the caller exactly as the current
// implementation produced them.
IOHIDManagerRef MacOSAbstractionLayer::IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options)
{
    return impl().IOHIDManagerCreate(allocator, options);
}

IOReturn MacOSAbstractionLayer::IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options)
{
    return impl().IOHIDManagerClose(manager, options);
}

// With the built-in implementation the Core Foundation Copy rule applies: the caller owns the
// returned set and must release it.
CFSetRef MacOSAbstractionLayer::IOHIDManagerCopyDevices(IOHIDManagerRef manager)
{
    return impl().IOHIDManagerCopyDevices(manager);
}

void MacOSAbstractionLayer::IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching)
{
    impl().IOHIDManagerSetDeviceMatching(manager, matching);
}

// Registration goes to whichever implementation is current at this moment; swapping the
// implementation later does not move callbacks that are already registered.
void MacOSAbstractionLayer::IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager,
                                                                       IOHIDDeviceCallback callback, void* context)
{
    impl().IOHIDManagerRegisterDeviceMatchingCallback(manager, callback, context);
}

void MacOSAbstractionLayer::IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager,
                                                                      IOHIDDeviceCallback callback, void* context)
{
    impl().IOHIDManagerRegisterDeviceRemovalCallback(manager, callback, context);
}

// With the platform call, the manager's callbacks are delivered only while that run loop runs in
// the given mode.
void MacOSAbstractionLayer::IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop,
                                                            CFStringRef runLoopMode)
{
    impl().IOHIDManagerScheduleWithRunLoop(manager, runLoop, runLoopMode);
}

io_service_t MacOSAbstractionLayer::IOHIDDeviceGetService(IOHIDDeviceRef device)
{
    return impl().IOHIDDeviceGetService(device);
}

// The implementation writes into path; for the platform call the buffer must be an io_string_t.
kern_return_t MacOSAbstractionLayer::IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, char* path)
{
    return impl().IORegistryEntryGetPath(entry, plane, path);
}

void MacOSAbstractionLayer::IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop,
                                                           CFStringRef runLoopMode)
{
    impl().IOHIDDeviceScheduleWithRunLoop(device, runLoop, runLoopMode);
}

void MacOSAbstractionLayer::IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop,
                                                             CFStringRef runLoopMode)
{
    impl().IOHIDDeviceUnscheduleFromRunLoop(device, runLoop, runLoopMode);
}

IOReturn MacOSAbstractionLayer::IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options)
{
    return impl().IOHIDDeviceClose(device, options);
}

IOReturn MacOSAbstractionLayer::IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType,
                                                     CFIndex reportID, const uint8_t* report, CFIndex reportLength)
{
    return impl().IOHIDDeviceSetReport(device, reportType, reportID, report, reportLength);
}

// Under the Core Foundation Get rule, the built-in result is not owned by the caller, who must
// retain it to keep it.
CFTypeRef MacOSAbstractionLayer::IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key)
{
    return impl().IOHIDDeviceGetProperty(device, key);
}

IOReturn MacOSAbstractionLayer::IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options)
{
    return impl().IOHIDDeviceOpen(device, options);
}

// The implementation fills the report buffer on each input report, so the buffer must stay
// allocated for as long as the callback is registered.
void MacOSAbstractionLayer::IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report,
                                                                   CFIndex reportLength, IOHIDReportCallback callback,
                                                                   void* context)
{
    impl().IOHIDDeviceRegisterInputReportCallback(device, report, reportLength, callback, context);
}

void MacOSAbstractionLayer::CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void* context)
{
    impl().CFSetApplyFunction(set, applier, context);
}

// Retain, retain count and release go through the same implementation that handed out the objects,
// so a replacement implementation sees every change to their lifetimes.
CFTypeRef MacOSAbstractionLayer::CFRetain(CFTypeRef cf) { return impl().CFRetain(cf); }

CFIndex MacOSAbstractionLayer::CFGetRetainCount(CFTypeRef cf) { return impl().CFGetRetainCount(cf); }

void MacOSAbstractionLayer::CFRelease(CFTypeRef cf) { impl().CFRelease(cf); }

// With the built-in implementation this makes a CFRunLoopRun running on that loop return.
void MacOSAbstractionLayer::CFRunLoopStop(CFRunLoopRef runLoop) { impl().CFRunLoopStop(runLoop); }

CFTypeID MacOSAbstractionLayer::CFGetTypeID(CFTypeRef cf) { return impl().CFGetTypeID(cf); }

}  // namespace devio

// The :: qualifier selects the global platform function; without it the call would name this
// member itself and recurse.
IOHIDManagerRef MacOSAbstractionLayerImpl::IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options)
{
    return ::IOHIDManagerCreate(allocator, options);
}

IOReturn MacOSAbstractionLayerImpl::IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options)
{
    return ::IOHIDManagerClose(manager, options);
}

CFSetRef MacOSAbstractionLayerImpl::IOHIDManagerCopyDevices(IOHIDManagerRef manager)
{
    return ::IOHIDManagerCopyDevices(manager);
}

void MacOSAbstractionLayerImpl::IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching)
{
    ::IOHIDManagerSetDeviceMatching(manager, matching);
}

void MacOSAbstractionLayerImpl::IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager,
                                                                           IOHIDDeviceCallback callback, void* context)
{
    ::IOHIDManagerRegisterDeviceMatchingCallback(manager, callback, context);
}

void MacOSAbstractionLayerImpl::IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager,
                                                                          IOHIDDeviceCallback callback, void* context)
{
    ::IOHIDManagerRegisterDeviceRemovalCallback(manager, callback, context);
}

void MacOSAbstractionLayerImpl::IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop,
                                                                CFStringRef runLoopMode)
{
    ::IOHIDManagerScheduleWithRunLoop(manager, runLoop, runLoopMode);
}

io_service_t MacOSAbstractionLayerImpl::IOHIDDeviceGetService(IOHIDDeviceRef device)
{
    return ::IOHIDDeviceGetService(device);
}

kern_return_t MacOSAbstractionLayerImpl::IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane,
                                                                char* path)
{
    return ::IORegistryEntryGetPath(entry, plane, path);
}

void MacOSAbstractionLayerImpl::IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop,
                                                               CFStringRef runLoopMode)
{
    ::IOHIDDeviceScheduleWithRunLoop(device, runLoop, runLoopMode);
}

void MacOSAbstractionLayerImpl::IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop,
                                                                 CFStringRef runLoopMode)
{
    ::IOHIDDeviceUnscheduleFromRunLoop(device, runLoop, runLoopMode);
}

IOReturn MacOSAbstractionLayerImpl::IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options)
{
    return ::IOHIDDeviceClose(device, options);
}

IOReturn MacOSAbstractionLayerImpl::IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType,
                                                         CFIndex reportID, const uint8_t* report, CFIndex reportLength)
{
    return ::IOHIDDeviceSetReport(device, reportType, reportID, report, reportLength);
}

CFTypeRef MacOSAbstractionLayerImpl::IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key)
{
    return ::IOHIDDeviceGetProperty(device, key);
}

IOReturn MacOSAbstractionLayerImpl::IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options)
{
    return ::IOHIDDeviceOpen(device, options);
}

void MacOSAbstractionLayerImpl::IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report,
                                                                       CFIndex reportLength,
                                                                       IOHIDReportCallback callback, void* context)
{
    ::IOHIDDeviceRegisterInputReportCallback(device, report, reportLength, callback, context);
}

// With the platform call the applier runs once per set member with the given context, in no
// defined order.
void MacOSAbstractionLayerImpl::CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void* context)
{
    ::CFSetApplyFunction(set, applier, context);
}

CFTypeRef MacOSAbstractionLayerImpl::CFRetain(CFTypeRef cf) { return ::CFRetain(cf); }

CFIndex MacOSAbstractionLayerImpl::CFGetRetainCount(CFTypeRef cf) { return ::CFGetRetainCount(cf); }

void MacOSAbstractionLayerImpl::CFRelease(CFTypeRef cf) { ::CFRelease(cf); }

void MacOSAbstractionLayerImpl::CFRunLoopStop(CFRunLoopRef runLoop) { ::CFRunLoopStop(runLoop); }

CFTypeID MacOSAbstractionLayerImpl::CFGetTypeID(CFTypeRef cf) { return ::CFGetTypeID(cf); }
