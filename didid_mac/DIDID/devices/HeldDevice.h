// The library's one holder of a device: a device taken by its handle with one
// more use from where devices are handed out (the enumerator's map, or the
// update worker in front of it), released when the holder goes. A device is
// never deleted while a holder has it.
#pragma once

#include <cstdint>

class CDevice;

// What hands devices out under their use counts.
class IDeviceSource {
public:
    virtual ~IDeviceSource() = default;
    // The device with one more use (release it with ReleaseDevice), or null
    // when the handle is unknown or the device is closing.
    virtual CDevice* GetDevice(uint64_t handle) = 0;
    virtual void ReleaseDevice(CDevice* device) = 0;
};

class HeldDevice {
public:
    // Holds nothing for a null source or handle 0.
    HeldDevice(IDeviceSource* source, uint64_t handle)
        : source_(source), device_(source && handle ? source->GetDevice(handle) : nullptr)
    {}
    ~HeldDevice()
    {
        if (device_)
            source_->ReleaseDevice(device_);
    }
    HeldDevice(const HeldDevice&) = delete;
    HeldDevice& operator=(const HeldDevice&) = delete;
    CDevice* get() const { return device_; }
    CDevice* operator->() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }

private:
    IDeviceSource* source_;
    CDevice* device_;
};
