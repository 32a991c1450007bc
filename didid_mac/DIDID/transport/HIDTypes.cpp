/*
 * Reads a HID device's identity, report sizes and usage pairs from its IOKit properties into the
 * library's records, and opens or closes a device for input reports on the calling thread's run
 * loop. HIDReadDevice copies the device-wide report sizes into every collection record. It also
 * tags each record through HIDCollectionTag from the pair's index and the device reference. Open
 * and close must run on the same thread, since both use CFRunLoopGetCurrent.
 */
#include "HIDTypes.h"

namespace {

// Reads any CFNumber as a signed 64-bit value and keeps its low 32 bits, so 0xFFFFFFFF comes back
// as -1 and a uint32_t cast gives 0xFFFFFFFF again; null, non-number or unconvertible values give
// 0.
int32_t NumberOf(CFTypeRef value)
{
    int64_t number = 0;
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID())
        return 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number))
        return 0;
    return int32_t(uint32_t(uint64_t(number)));
}

}  // namespace

uint64_t HIDCollectionTag(IOHIDDeviceRef device, unsigned index)
{
    // Example: index 2 and a reference of 0x0000600001234560 give 0x0200600001234560; index 256
    // wraps to the tag of index 0.
    return uint64_t(index & 0xFF) << 56 | (reinterpret_cast<uintptr_t>(device) & 0x00FFFFFFFFFFFFFFull);
}

int32_t HIDGetIntProperty(IOHIDDeviceRef device, const char* key)
{
    return NumberOf(IOHIDDeviceGetProperty(device, CFSTR(key)));
}

void HIDReadDevice(IOHIDDeviceRef device, HID_DeviceInfo& info, std::vector<HID_CollectionInfo>& collections)
{
    // Both outputs are reset first, so an early return below leaves nothing from a previous call.
    info = HID_DeviceInfo{};
    collections.clear();
    info.VendorID = uint16_t(HIDGetIntProperty(device, kIOHIDVendorIDKey));
    info.ProductID = uint16_t(HIDGetIntProperty(device, kIOHIDProductIDKey));
    info.VersionNumber = uint16_t(HIDGetIntProperty(device, kIOHIDVersionNumberKey));
    HID_CollectionInfo sizes{};
    sizes.MaxInputReportSize = uint32_t(HIDGetIntProperty(device, kIOHIDMaxInputReportSizeKey));
    sizes.MaxOutputReportSize = uint32_t(HIDGetIntProperty(device, kIOHIDMaxOutputReportSizeKey));
    sizes.MaxFeatureReportSize = uint32_t(HIDGetIntProperty(device, kIOHIDMaxFeatureReportSizeKey));

    CFTypeRef pairs = IOHIDDeviceGetProperty(device, CFSTR(kIOHIDDeviceUsagePairsKey));
    if (pairs == nullptr || CFGetTypeID(pairs) != CFArrayGetTypeID())
        return;
    const auto array = static_cast<CFArrayRef>(pairs);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
        // A skipped entry still uses its index, so each tag keeps the pair's position in the
        // property array.
        if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID())
            continue;
        HID_CollectionInfo collection = sizes;
        collection.usage = uint32_t(NumberOf(CFDictionaryGetValue(entry, CFSTR(kIOHIDDeviceUsageKey))));
        collection.usagePage = uint32_t(NumberOf(CFDictionaryGetValue(entry, CFSTR(kIOHIDDeviceUsagePageKey))));
        collection.tag = HIDCollectionTag(device, unsigned(i));
        collections.push_back(collection);
    }
}

bool HIDOpenOnThisRunLoop(IOHIDDeviceRef device, uint8_t* buffer, size_t size, IOHIDReportCallback callback,
                          void* context)
{
    if (!device || IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone) != kIOReturnSuccess)
        return false;
    // Common modes: reports are delivered in any common mode of this run loop, not only the
    // default one.
    IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    IOHIDDeviceRegisterInputReportCallback(device, buffer, CFIndex(size), callback, context);
    return true;
}

void HIDCloseOnThisRunLoop(IOHIDDeviceRef device)
{
    // Unregistering first stops delivery to the callback before the device leaves the run loop and
    // is closed.
    IOHIDDeviceRegisterInputReportCallback(device, nullptr, 0, nullptr, nullptr);
    IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
}
