#include "sim/hid/RunLoopBridge.h"

#include "DeviceManager.h"
#include "platform/CoreFoundation/CFRunLoop.h"

namespace sim::hid {

RunLoopBridge::~RunLoopBridge() { detach(); }

bool RunLoopBridge::attach() { return subscribe(devio::cdevio, devio::DeliveryImmediate, "RunLoopBridge"); }

void RunLoopBridge::detach()
{
    // The signal comes on any thread: leave before this object goes.
    if (auto manager = devio::cdevio.get_existing_impl())
        unsubscribe(manager);
}

void RunLoopBridge::onRunLoopEvent()
{
    CFRunLoopRef main = CFRunLoopGetMain();
    CFRunLoopPerformBlock(main, kCFRunLoopDefaultMode, [] { devio::cdevio.call_event_from_runloop(); });
    CFRunLoopWakeUp(main);
}

}  // namespace sim::hid
