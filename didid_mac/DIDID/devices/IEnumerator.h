// The enumerator as the library's devices see it: the device map with its
// handles and use counts, the client's events, the count of paired devices
// still expected during an enumeration and the activity interval.
#pragma once

#include "DJTypes.h"
#include "HeldDevice.h"

#include <cstdint>

class CDevice;

// Kinds of FindDevice / CDevice::IsTag besides a receiver's handle (which
// asks for the device at a device index behind that receiver).
constexpr uint64_t kTagIOHIDDevice = uint64_t(-2);  // value: an IOHIDDeviceRef
constexpr uint64_t kTagCollection = 0;              // value: a collection tag

// Device index of receivers and bootloader devices.
constexpr uint8_t kReceiverIndex = 0xFF;

class IEnumerator : public IDeviceSource {
public:
    ~IEnumerator() override = default;

    // Hands an event to the client.
    virtual void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter) = 0;

    // Gives the device its handle (from the device index and a library-wide
    // counter) and puts it in the map, which then owns it and holds one use of
    // it. 1 on success; 0 leaves the device to the caller.
    virtual int AddDevice(CDevice* device, uint8_t index) = 0;
    // GetDevice and ReleaseDevice (IDeviceSource): the devices of the map.
    // The handle of the first device (in map order) for which IsTag(kind, value) holds, else 0.
    virtual uint64_t FindDevice(uint64_t kind, uint64_t value) = 0;
    // Removes the device (its paired devices first): its removal event, the
    // wait for its other users, its deletion. 0 when the handle is unknown.
    virtual int RemoveDevice(uint64_t handle) = 0;

    // Paired devices that are still expected to announce themselves.
    virtual void AddPendingDevices(uint32_t count) = 0;
    virtual void CompleteDeviceArrival() = 0;

    // The activity interval in ms (0: activity watching off).
    virtual uint32_t GetActivityInterval() = 0;
    // The first enumeration is done.
    virtual bool IsStarted() = 0;
};
