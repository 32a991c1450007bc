/*
 * Keeps one process-wide list of power-notification ports and one log of allowed power changes,
 * both guarded by a single mutex. Registration creates a port with its own run-loop source and a
 * unique notifier number. Posting a message queues a block on each port's run loop; the block
 * checks that the port is still listed, then calls its callback outside the lock. Deregistering
 * only clears the callback, so the port stays listed until IONotificationPortDestroy unlists,
 * invalidates and frees it.
 */
#include "platform/IOKit/pwr_mgt.h"

#include <algorithm>
#include <mutex>
#include <vector>

struct IONotificationPort {
    CFRunLoopSourceRef source = nullptr;
    void* refcon = nullptr;
    IOServiceInterestCallback callback = nullptr;
    io_object_t notifier = 0;
};

namespace {
struct PowerState {
    std::mutex mutex;
    std::vector<IONotificationPort*> ports;
    std::vector<intptr_t> allowed;
    io_object_t nextNotifier = 1;
};
PowerState& powerState()
{
    static auto* s = new PowerState();  // lives for the whole process
    return *s;
}
// Returned on every successful registration; it is nonzero, so callers can tell it from the 0 that
// means failure.
constexpr io_connect_t kRootDomain = 0x2000;
}  // namespace

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier)
{
    // Without an out-pointer or a callback nothing is allocated and 0 is returned.
    if (thePortRef == nullptr || callback == nullptr)
        return 0;
    auto* port = new IONotificationPort();
    port->refcon = refcon;
    port->callback = callback;
    CFRunLoopSourceContext ctx{};
    // The zeroed context gives the source no work of its own; it exists so that, once added to a
    // run loop, PostSystemPowerMessage can find which loop to deliver on.
    port->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &ctx);
    auto& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Numbers start at 1 and only grow, so 0 never names a registration: the first registration
    // gets 1, the second 2.
    port->notifier = s.nextNotifier++;
    s.ports.push_back(port);
    *thePortRef = port;
    if (notifier != nullptr)
        *notifier = port->notifier;
    return kRootDomain;
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier)
{
    if (notifier == nullptr)
        return kIOReturnBadArgument;
    auto& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Matching ports stay listed with a null callback, so later posts still queue blocks that then
    // call nothing; an unknown notifier still returns success.
    for (auto* p : s.ports)
        if (p->notifier == *notifier)
            p->callback = nullptr;
    return kIOReturnSuccess;
}

IOReturn IOAllowPowerChange(io_connect_t, intptr_t notificationID)
{
    auto& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The kernel port is ignored; duplicate IDs are kept, in call order.
    s.allowed.push_back(notificationID);
    return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t) { return kIOReturnSuccess; }

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify)
{
    return notify == nullptr ? nullptr : notify->source;
}

void IONotificationPortDestroy(IONotificationPortRef notify)
{
    if (notify == nullptr)
        return;
    {
        auto& s = powerState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Unlisting under the lock before freeing makes any block still queued for this port fail
        // its lookup and return before reading it.
        s.ports.erase(std::remove(s.ports.begin(), s.ports.end(), notify), s.ports.end());
    }
    CFRunLoopSourceInvalidate(notify->source);
    CFRelease(notify->source);
    delete notify;
}

void platform::power::PostSystemPowerMessage(natural_t messageType, intptr_t argument)
{
    auto& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto* p : s.ports) {
        // Deliver through the port's run loop; the port may be destroyed before
        // the block runs, so the block looks it up again.
        CFRunLoopRef loop = platform::CopyRunLoopOfSource(p->source);
        if (loop == nullptr)
            continue;
        CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [p, messageType, argument] {
            auto& st = powerState();
            IOServiceInterestCallback cb = nullptr;
            void* refcon = nullptr;
            {
                std::lock_guard<std::mutex> l(st.mutex);
                if (std::find(st.ports.begin(), st.ports.end(), p) == st.ports.end())
                    return;
                cb = p->callback;
                refcon = p->refcon;
            }
            // Called outside the lock so the callback can call IOAllowPowerChange or deregister
            // without deadlocking on the non-recursive mutex; the service argument is always 0.
            if (cb != nullptr)
                cb(refcon, 0, messageType, reinterpret_cast<void*>(argument));
        });
        // The copied run loop carries a reference that must be dropped once the block is queued.
        CFRelease(loop);
    }
}

std::vector<intptr_t> platform::power::AllowedPowerChanges()
{
    auto& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.allowed;
}

void platform::power::ClearAllowedPowerChanges()
{
    auto& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.allowed.clear();
}
