#pragma once
// The real HID devices of this machine as the backend of the HID stand-in.
#include "platform/hid/Backend.h"

namespace platform::hid {

// Installs a HidrawBackend on the real /sys and /dev for the HID managers made
// from now on. The default backend stays "no devices": nothing installs this
// but the application (unless it runs its simulated demo), so no test touches
// real hardware.
void InstallHidrawBackend();

}  // namespace platform::hid
