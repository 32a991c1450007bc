#pragma once
// What the device library's targets share: settings that let no input run
// into the fuzzer's time limit, and the application's run loop.
#include <memory>

#include "Device.h"
#include "DeviceManager.h"

namespace fuzz {

// Every request waits timeoutMs at most, no retries, no pauses; the device
// timers never fire during a run (the targets take their steps by hand).
devio::DeviceSettings QuickDeviceSettings(int timeoutMs);
// Runs the queued events, as the application's run loop does.
void RunQueuedEvents(const std::shared_ptr<devio::DeviceManager>& manager);

}  // namespace fuzz
