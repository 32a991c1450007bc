#pragma once
// What the application does with the device manager's RunLoopEvent, for tests
// and demo programs: each signal becomes one call of
// devio::cdevio.call_event_from_runloop(), performed on the main run loop.
// Queued events (delivery 0) therefore run on the main thread when, and only
// when, the caller turns the main run loop.
#include "CDevio.h"
#include "IDeviceManager.h"
#include "Producer.h"

namespace sim::hid {

class RunLoopBridge : public devio::Subscriber<devio::IDeviceManager::RunLoopEvent> {
public:
    RunLoopBridge() = default;
    ~RunLoopBridge() override;

    // Subscribes to the facade's device manager (made if needed); call again
    // after the facade was reset.
    bool attach();
    void detach();

    void onRunLoopEvent() override;
};

}  // namespace sim::hid
