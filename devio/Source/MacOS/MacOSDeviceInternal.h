#pragma once
// What MacOSDevice.cpp and MacOSDeviceBluetooth.cpp share: the trace macro,
// the handle reference and a few small helpers.
#include <string>

#include "MacOS/MacOSDevice.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "xlog.h"

#define MTRACE(level, ...) ::devio::xTrace2a("MacOSDevice", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace macos_device {

inline constexpr const char* kTransportBluetooth = "Bluetooth";
inline constexpr const char* kTransportBle = "Bluetooth Low Energy";

inline bool isBluetoothTransport(const std::string& transport)
{
    return transport == kTransportBluetooth || transport == kTransportBle;
}
inline bool isBluetoothPid(int pid) { return (pid & 0xF000) == 0xB000; }
inline int onMainThread() { return platform::IsMainThread() ? 1 : 0; }

}  // namespace macos_device

// A reference on the current handle for the duration of a call.
class MacOSDevice::HandleRef {
public:
    explicit HandleRef(MacOSDevice& device) : device_(device)
    {
        std::lock_guard<std::mutex> lock(device.handle_mutex_);
        handle_ = device.m_hidDeviceRef;
        if (handle_)
            device.CFRetain(handle_);
    }
    ~HandleRef()
    {
        if (handle_)
            device_.CFRelease(handle_);
    }
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;
    IOHIDDeviceRef get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    MacOSDevice& device_;
    IOHIDDeviceRef handle_ = nullptr;
};

}  // namespace devio
