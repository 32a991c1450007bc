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

}  // namespace platform::hid
