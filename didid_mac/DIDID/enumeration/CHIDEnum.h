// Finding the maker's HID devices: CHIDEnum holds the HID manager (matching
// the maker's vendor ID) and hands every collection of an arriving device to
// ProcessHidDevice; CHPPEnum sends HID++ collections and bootloader
// collections their separate ways.
//
// Both callbacks of the manager run on the run loop it is scheduled on (the
// one of the thread that called Init). A removal is handled on a later pass of
// that loop, the device reference kept until then; an arrival reported while
// a removal waits is handled after it, so that devices come and go in the
// order the manager reported them.
#pragma once

#include "HIDTypes.h"

#include <cstdint>

class CHIDEnum {
public:
    CHIDEnum() = default;
    virtual ~CHIDEnum();
    CHIDEnum(const CHIDEnum&) = delete;
    CHIDEnum& operator=(const CHIDEnum&) = delete;

    virtual int ProcessHidDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection) = 0;
    virtual void ProcessDeviceRemoval(IOHIDDeviceRef device) = 0;
    // Reads the device's identity, sizes and usage pairs, and offers each
    // collection in turn to ProcessHidDevice.
    virtual void ProcessDeviceArrival(IOHIDDeviceRef device);

    // Makes the manager and schedules it on the calling thread's run loop:
    // 1, or 0 when no manager can be made.
    int Init();
    // Offers every device present now: 1, or 0 when the manager has no device set.
    int EnumerateHIDDevices();
    // Unschedules the manager and lets it go; nothing more is reported.
    void Stop();

private:
    static void MatchingCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
    static void RemovalCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);

    IOHIDManagerRef manager_ = nullptr;
    CFRunLoopRef loop_ = nullptr;
    int waitingRemovals_ = 0;  // used on the run loop's thread only
};

class CHPPEnum : public CHIDEnum {
public:
    // Page 0xFF00 usages 1 and 2 go to ProcessHPPDevice, page 0xFFB0 usage 1
    // to ProcessHidDFUDevice; anything else is ignored (0).
    int ProcessHidDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection) override;
    virtual int ProcessHPPDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection) = 0;
    virtual int ProcessHidDFUDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection) = 0;

    // Page 0xFF00: usage 1 0x10, usages 2 and 4 0x11; anything else 0xFF.
    static uint8_t GetReportId(const HID_CollectionInfo& collection);
};
