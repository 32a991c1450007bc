#pragma once
// The registry-path equivalent of a HID device: "IOService:/" followed by one
// segment "<product name>@<location>" for each USB device on the way from the
// root (hubs first, the device itself last; a receiver is named
// "USB Receiver"), then the interface segment "Interface@<number>". The
// location is the device's 32-bit location ID in eight lower-case hex digits.
// The path is unique and stable while the device is plugged in.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::hid {

struct UsbHop {
    std::string product;  // the USB device's product name
    uint32_t location = 0;
};

std::string MakeRegistryPath(const std::vector<UsbHop>& hops, unsigned interfaceNumber);

// The path of a HID device without a USB device on the way (Bluetooth, I2C,
// a virtual device): "IOService:/<product name>@<HID device>/Interface@0",
// where the HID device is its name in sysfs ("0005:2F5A:B01A.0003"), unique
// while the device is present ("HID Device" stands for an empty product).
std::string MakeHidRegistryPath(const std::string& product, const std::string& hidDevice);

}  // namespace platform::hid
