/*
 * Builds the device settings the device targets use, with waits cut to timeoutMs, no retries or
 * pauses, and device timers pushed a day away, and drains the run loop's queued events by hand.
 */
#include "FuzzDevices.h"

#include "CDevio.h"

namespace fuzz {

devio::DeviceSettings QuickDeviceSettings(int timeoutMs)
{
    devio::DeviceSettings s;
    s.commandTimeoutMs = s.raisedCommandTimeoutMs = timeoutMs;
    s.retryCount = 0;
    s.silentAttemptLimit = 0;
    s.pingBackoffBaseMs = 0;
    s.pingJitterMs = 0;
    s.reconnectSettleMs = 0;
    constexpr int kNever = 24 * 3600 * 1000;
    s.fwCheckDelayMs = s.deactivationDelayMs = s.cacheWriteDelayMs = kNever;
    return s;
}

void RunQueuedEvents(const std::shared_ptr<devio::DeviceManager>& manager)
{
    // Stops after 1000 events so that events which keep queuing more cannot hold one input
    // forever.
    for (int i = 0; i < 1000 && manager->runloop_events_pending() > 0; ++i)
        devio::cdevio.call_event_from_runloop();
}

}  // namespace fuzz
