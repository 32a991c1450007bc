// What the library records of one HID device and of one of its collections.
#pragma once

#include "platform/IOKit/hid/IOHIDLib.h"

#include <cstdint>
#include <vector>

// One entry of the device property "DeviceUsagePairs".
struct HID_CollectionInfo {
    // The collection's index among the usage pairs in the top 8 bits, the low
    // 56 bits of the device reference below them: one collection of one device.
    uint64_t tag;
    uint32_t usage;
    uint32_t usagePage;
    uint32_t MaxInputReportSize;
    uint32_t MaxOutputReportSize;
    uint32_t MaxFeatureReportSize;
};

// One HID device, with the collection being offered.
struct HID_DeviceInfo {
    uint16_t VendorID;
    uint16_t ProductID;
    uint16_t VersionNumber;
    HID_CollectionInfo collection;
};

uint64_t HIDCollectionTag(IOHIDDeviceRef device, unsigned index);

// A numeric device property read as a signed 32-bit number; missing or not a
// number: 0.
int32_t HIDGetIntProperty(IOHIDDeviceRef device, const char* key);

// Opens the device and has its input reports delivered to the callback on the
// calling thread's run loop; false when it cannot be opened.
bool HIDOpenOnThisRunLoop(IOHIDDeviceRef device, uint8_t* buffer, size_t size, IOHIDReportCallback callback,
                          void* context);
// Undoes HIDOpenOnThisRunLoop, on the same thread.
void HIDCloseOnThisRunLoop(IOHIDDeviceRef device);

// The device's identity and report sizes, and one record per usage pair in
// order (empty when the property is missing, not an array or empty). The
// device record's collection is left zero.
void HIDReadDevice(IOHIDDeviceRef device, HID_DeviceInfo& info, std::vector<HID_CollectionInfo>& collections);
