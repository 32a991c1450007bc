// Product IDs that the receiver library knows by number. The library keeps
// its own copy of them (docs/devices.md lists every product ID).
#pragma once

#include <cstdint>

// The mouse's wireless product ID, as its receiver reports it in its
// connection notification.
constexpr uint16_t kMouseWirelessPid = 0x4E20;
