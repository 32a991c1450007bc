#include "platform/IOKit/hid/IOHIDLib.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/hid/Backend.h"

using platform::CFObject;
using platform::hid::DeviceNode;
using platform::hid::IBackend;
using platform::hid::IBackendSession;

namespace {

// Threads inside a call-out of one object; lets teardown wait for them.
class CalloutGuard {
public:
    void enter() { running_.push_back(std::this_thread::get_id()); }
    void leave(std::condition_variable& cv)
    {
        auto it = std::find(running_.begin(), running_.end(), std::this_thread::get_id());
        if (it != running_.end())
            running_.erase(it);
        cv.notify_all();
    }
    // Waits (lock held) until no other thread is inside a call-out.
    void waitOthers(std::unique_lock<std::mutex>& lk, std::condition_variable& cv)
    {
        cv.wait(lk, [this] {
            return std::all_of(running_.begin(), running_.end(),
                               [](auto id) { return id == std::this_thread::get_id(); });
        });
    }

private:
    std::vector<std::thread::id> running_;
};

void setNumber(CFMutableDictionaryRef d, const char* key, int64_t value)
{
    CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    CFDictionarySetValue(d, CFSTR(key), n);
    CFRelease(n);
}
void setString(CFMutableDictionaryRef d, const char* key, const std::string& value)
{
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, value.c_str(), kCFStringEncodingUTF8);
    CFDictionarySetValue(d, CFSTR(key), s);
    CFRelease(s);
}

CFMutableDictionaryRef makeProperties(const DeviceNode& node)
{
    auto* d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
    setNumber(d, kIOHIDVendorIDKey, node.vendorId);
    setNumber(d, kIOHIDProductIDKey, node.productId);
    setNumber(d, kIOHIDVersionNumberKey, node.versionNumber);
    setNumber(d, kIOHIDLocationIDKey, node.locationId);
    setNumber(d, kIOHIDMaxInputReportSizeKey, node.maxInputReportSize);
    setNumber(d, kIOHIDMaxOutputReportSizeKey, node.maxOutputReportSize);
    setNumber(d, kIOHIDMaxFeatureReportSizeKey, node.maxFeatureReportSize);
    if (!node.product.empty())
        setString(d, kIOHIDProductKey, node.product);
    if (!node.manufacturer.empty())
        setString(d, kIOHIDManufacturerKey, node.manufacturer);
    if (!node.serialNumber.empty())
        setString(d, kIOHIDSerialNumberKey, node.serialNumber);
    if (!node.transport.empty())
        setString(d, kIOHIDTransportKey, node.transport);
    for (auto& [k, v] : node.extraStrings)
        setString(d, k.c_str(), v);
    if (!node.collections.empty()) {
        setNumber(d, kIOHIDPrimaryUsagePageKey, node.collections.front().usagePage);
        setNumber(d, kIOHIDPrimaryUsageKey, node.collections.front().usage);
    }
    CFMutableArrayRef pairs = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (auto& c : node.collections) {
        auto* pair = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
        setNumber(pair, kIOHIDDeviceUsagePageKey, c.usagePage);
        setNumber(pair, kIOHIDDeviceUsageKey, c.usage);
        CFArrayAppendValue(pairs, pair);
        CFRelease(pair);
    }
    CFDictionarySetValue(d, CFSTR(kIOHIDDeviceUsagePairsKey), pairs);
    CFRelease(pairs);
    return d;
}

bool numberOf(CFTypeRef v, int64_t& out)
{
    return CFGetTypeID(v) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &out);
}

// One usage criterion (page and/or usage) against the device's collections.
bool anyCollectionMatches(const DeviceNode& node, CFTypeRef page, CFTypeRef usage)
{
    int64_t p = 0, u = 0;
    if (page != nullptr && !numberOf(page, p))
        return false;
    if (usage != nullptr && !numberOf(usage, u))
        return false;
    for (auto& c : node.collections)
        if ((page == nullptr || c.usagePage == p) && (usage == nullptr || c.usage == u))
            return true;
    return false;
}

bool matches(CFDictionaryRef criteria, const DeviceNode& node, CFDictionaryRef props)
{
    if (criteria == nullptr)
        return true;
    CFTypeRef page = CFDictionaryGetValue(criteria, CFSTR(kIOHIDDeviceUsagePageKey));
    CFTypeRef usage = CFDictionaryGetValue(criteria, CFSTR(kIOHIDDeviceUsageKey));
    if ((page != nullptr || usage != nullptr) && !anyCollectionMatches(node, page, usage))
        return false;
    for (auto& [k, v] : criteria->entries) {
        std::string key = platform::toStdString(k);
        if (key == kIOHIDDeviceUsagePageKey || key == kIOHIDDeviceUsageKey)
            continue;
        if (key == kIOHIDDeviceUsagePairsKey) {
            if (CFGetTypeID(v) != CFArrayGetTypeID())
                return false;
            auto pairs = static_cast<CFArrayRef>(v);
            bool any = false;
            for (CFIndex i = 0; i < CFArrayGetCount(pairs) && !any; ++i) {
                auto pair = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(pairs, i));
                if (CFGetTypeID(pair) != CFDictionaryGetTypeID())
                    continue;
                any = anyCollectionMatches(node, CFDictionaryGetValue(pair, CFSTR(kIOHIDDeviceUsagePageKey)),
                                           CFDictionaryGetValue(pair, CFSTR(kIOHIDDeviceUsageKey)));
            }
            if (!any)
                return false;
            continue;
        }
        if (!CFEqual(CFDictionaryGetValue(props, k), v))
            return false;
    }
    return true;
}

using platform::HoldRunLoop;

struct DeviceCore {
    ~DeviceCore()
    {
        HoldRunLoop(loop, nullptr);
        HoldRunLoop(inputLoop, nullptr);
    }
    std::mutex sessionMutex;  // open, close and writes; never taken on the input path
    std::mutex m;
    std::condition_variable cv;
    DeviceNode node;
    std::shared_ptr<IBackend> backend;
    std::shared_ptr<IBackendSession> session;  // set under both locks; writes use it under sessionMutex
    int openCount = 0;
    bool gone = false;
    bool alive = true;
    CFRunLoopRef loop = nullptr;  // retained
    IOHIDReportCallback callback = nullptr;
    void* context = nullptr;
    uint8_t* buffer = nullptr;
    CFIndex bufferLength = 0;
    uint64_t generation = 0;  // changes drop input already posted
    CalloutGuard callouts;
    IOHIDDeviceRef sender = nullptr;
    // The session's input read on `loop` (see updateInput): the descriptor
    // object polled there (retained), the loop it is on, and whose input it is.
    CFFileDescriptorRef input = nullptr;
    CFRunLoopRef inputLoop = nullptr;  // retained
    std::weak_ptr<IBackendSession> inputSession;
};

// The device whose session the calling thread reads on its run loop now.
thread_local const DeviceCore* tReadingFor = nullptr;

void deliverInput(const std::shared_ptr<DeviceCore>& core, uint64_t generation, const uint8_t* data, size_t size)
{
    std::unique_lock<std::mutex> lk(core->m);
    if (!core->alive || core->generation != generation || core->callback == nullptr || core->openCount == 0 ||
        core->loop != CFRunLoopGetCurrent())
        return;
    auto callback = core->callback;
    void* context = core->context;
    uint8_t* buffer = core->buffer;
    CFIndex length = std::min<CFIndex>(static_cast<CFIndex>(size), core->bufferLength);
    if (buffer == nullptr)
        length = 0;
    if (length > 0)
        std::copy(data, data + length, buffer);
    uint32_t reportID = size == 0 ? 0 : data[0];
    core->callouts.enter();
    lk.unlock();
    callback(context, kIOReturnSuccess, core->sender, kIOHIDReportTypeInput, reportID, buffer, length);
    lk.lock();
    core->callouts.leave(core->cv);
}

// What a run loop's descriptor object reads: one device's session.
struct InputPump {
    const DeviceCore* core;  // identifies the device only
    std::weak_ptr<IBackendSession> session;
};

// On the device's run loop, its session's readiness descriptor is ready: the
// report read is delivered here, on the thread that read it. A handler that
// closes the device ends the session's use here; the session itself goes
// when this copy does.
void readScheduledInput(CFFileDescriptorRef f, CFOptionFlags, void* info)
{
    auto* pump = static_cast<InputPump*>(info);
    std::shared_ptr<IBackendSession> session = pump->session.lock();
    if (!session)
        return;
    const DeviceCore* outer = tReadingFor;
    tReadingFor = pump->core;
    const bool more = session->readInput();
    tReadingFor = outer;
    if (more)
        CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);  // nothing once invalidated
}

bool sameSession(const std::weak_ptr<IBackendSession>& a, const std::shared_ptr<IBackendSession>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// Puts the session's input where the device wants it: read on the device's
// run loop while it is open and scheduled (when the session offers that),
// otherwise on the backend's reader. Called with no lock held: taking the
// input from the reader waits for it, and giving it back waits for a read in
// progress on the loop's thread, whose handler may take any lock.
void updateInput(const std::shared_ptr<DeviceCore>& core)
{
    for (;;) {
        CFFileDescriptorRef dropped = nullptr;
        std::weak_ptr<IBackendSession> droppedSession;
        std::shared_ptr<IBackendSession> session;
        CFRunLoopRef loop = nullptr;
        {
            std::lock_guard<std::mutex> lk(core->m);
            const bool want = core->alive && core->openCount > 0 && core->session && core->loop != nullptr &&
                              core->session->inputDescriptor() >= 0;
            if (core->input != nullptr &&
                (!want || core->inputLoop != core->loop || !sameSession(core->inputSession, core->session))) {
                dropped = std::exchange(core->input, nullptr);
                droppedSession = std::move(core->inputSession);
                HoldRunLoop(core->inputLoop, nullptr);
            } else if (core->input == nullptr && want) {
                session = core->session;
                loop = core->loop;
                CFRetain(loop);
            } else {
                return;
            }
        }
        if (dropped != nullptr) {
            CFFileDescriptorInvalidate(dropped);  // waits for a read in progress on another thread
            CFRelease(dropped);
            std::shared_ptr<IBackendSession> current;
            {
                std::lock_guard<std::mutex> lk(core->m);
                if (sameSession(droppedSession, core->session))
                    current = core->session;
            }
            if (current)
                current->releaseInput();  // a session on its way out keeps its hold
            continue;
        }
        // The loop polls a descriptor of its own (the same readiness), closed
        // once no poll holds it: the session may end first.
        const int polled = ::fcntl(session->inputDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (polled < 0) {
            CFRelease(loop);
            return;  // the input stays with the reader
        }
        session->holdInput();
        auto* pump = new InputPump{core.get(), session};
        CFFileDescriptorContext context{0, pump, nullptr, [](void* p) { delete static_cast<InputPump*>(p); }, nullptr};
        CFFileDescriptorRef f = CFFileDescriptorCreate(kCFAllocatorDefault, polled, true, readScheduledInput, &context);
        CFRunLoopSourceRef source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, f, 0);
        CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
        CFRelease(source);
        bool installed = false, current = false;
        {
            std::lock_guard<std::mutex> lk(core->m);
            current = core->session == session;
            if (current && core->alive && core->openCount > 0 && core->loop == loop && core->input == nullptr) {
                core->input = f;
                core->inputSession = session;
                HoldRunLoop(core->inputLoop, loop);
                installed = true;
            }
        }
        CFRelease(loop);
        if (installed) {
            CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
            return;
        }
        // The device changed meanwhile: undone, and looked at again.
        CFFileDescriptorInvalidate(f);
        CFRelease(f);
        if (current)
            session->releaseInput();
    }
}

}  // namespace

struct __IOHIDDevice : CFObject {
    __IOHIDDevice() : CFObject(platform::kTypeHIDDevice) {}
    ~__IOHIDDevice() override
    {
        std::shared_ptr<IBackendSession> session;
        {
            std::unique_lock<std::mutex> lk(core->m);
            core->alive = false;
            ++core->generation;
            core->openCount = 0;
            core->callouts.waitOthers(lk, core->cv);
            session = std::move(core->session);
        }
        updateInput(core);  // no loop polls the session's descriptors once it ends
        {
            std::lock_guard<std::mutex> sl(core->sessionMutex);  // a write in progress ends first
            session.reset();
        }
        CFRelease(properties);
    }
    std::shared_ptr<DeviceCore> core;
    CFMutableDictionaryRef properties = nullptr;
    io_service_t service = 0;
};

namespace {

IOHIDDeviceRef makeDevice(const DeviceNode& node, const std::shared_ptr<IBackend>& backend,
                          CFMutableDictionaryRef properties)
{
    auto* d = new __IOHIDDevice();
    d->core = std::make_shared<DeviceCore>();
    d->core->node = node;
    d->core->backend = backend;
    d->core->sender = d;
    d->properties = properties;
    d->service = platform::RegistryEntryForPath(node.registryPath.c_str());
    return d;
}

void markGone(IOHIDDeviceRef d)
{
    std::lock_guard<std::mutex> lk(d->core->m);
    d->core->gone = true;
}

struct ManagerState {
    ~ManagerState() { HoldRunLoop(loop, nullptr); }
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<IBackend> backend;
    uint64_t token = 0;
    bool subscribed = false;
    bool matchingSet = false;
    std::vector<CFDictionaryRef> matching;       // retained; empty after a null matching: every device
    std::map<uint64_t, IOHIDDeviceRef> devices;  // retained, in node order
    IOHIDDeviceCallback matchCallback = nullptr;
    void* matchContext = nullptr;
    IOHIDDeviceCallback removalCallback = nullptr;
    void* removalContext = nullptr;
    CFRunLoopRef loop = nullptr;  // retained
    bool closed = false;
    bool alive = true;
    CalloutGuard callouts;
    IOHIDManagerRef self = nullptr;
    // While the backend lists its devices (the hot-plug subscription comes
    // first): the nodes removed meanwhile, which its list may still hold.
    int listing = 0;
    std::set<uint64_t> leftWhileListing;

    bool matchesLocked(const DeviceNode& node, CFDictionaryRef props) const
    {
        if (matching.empty())
            return true;
        for (auto d : matching)
            if (matches(d, node, props))
                return true;
        return false;
    }
};

// Queues one matching (arrival) or removal call-back on the manager's run loop.
// The block holds a reference to the device for as long as it exists, run or
// not: a run loop whose thread has ended drops its blocks unrun.
void postCallback(const std::shared_ptr<ManagerState>& st, IOHIDDeviceRef device, bool arrival)
{
    CFRetain(device);
    std::shared_ptr<__IOHIDDevice> held(device, [](IOHIDDeviceRef d) { CFRelease(d); });
    CFRunLoopPerformBlock(st->loop, kCFRunLoopDefaultMode, [st, held, arrival] {
        std::unique_lock<std::mutex> lk(st->m);
        auto callback = arrival ? st->matchCallback : st->removalCallback;
        void* context = arrival ? st->matchContext : st->removalContext;
        if (st->alive && !st->closed && callback != nullptr && st->loop == CFRunLoopGetCurrent()) {
            st->callouts.enter();
            lk.unlock();
            callback(context, kIOReturnSuccess, st->self, held.get());
            lk.lock();
            st->callouts.leave(st->cv);
        }
    });
}

void onArrived(const std::weak_ptr<ManagerState>& weak, const DeviceNode& node)
{
    auto st = weak.lock();
    if (!st)
        return;
    CFMutableDictionaryRef props = makeProperties(node);
    std::unique_lock<std::mutex> lk(st->m);
    if (!st->alive || st->devices.count(node.id) != 0 || !st->matchesLocked(node, props)) {
        lk.unlock();
        CFRelease(props);
        return;
    }
    IOHIDDeviceRef d = makeDevice(node, st->backend, props);
    st->devices.emplace(node.id, d);
    if (st->loop != nullptr)
        postCallback(st, d, true);
}

void onRemoved(const std::weak_ptr<ManagerState>& weak, uint64_t id)
{
    auto st = weak.lock();
    if (!st)
        return;
    IOHIDDeviceRef d = nullptr;
    {
        std::lock_guard<std::mutex> lk(st->m);
        if (st->listing > 0)
            st->leftWhileListing.insert(id);
        auto it = st->devices.find(id);
        if (it == st->devices.end())
            return;
        d = it->second;
        st->devices.erase(it);
        markGone(d);
        if (st->loop != nullptr)
            postCallback(st, d, false);
    }
    CFRelease(d);
}

}  // namespace

struct __IOHIDManager : CFObject {
    __IOHIDManager() : CFObject(platform::kTypeHIDManager) {}
    ~__IOHIDManager() override
    {
        if (state->subscribed)
            state->backend->unsubscribe(state->token);
        std::map<uint64_t, IOHIDDeviceRef> devices;
        std::vector<CFDictionaryRef> matching;
        {
            std::unique_lock<std::mutex> lk(state->m);
            state->alive = false;
            state->callouts.waitOthers(lk, state->cv);
            devices.swap(state->devices);
            matching.swap(state->matching);
        }
        for (auto& [id, d] : devices)
            CFRelease(d);
        for (auto d : matching)
            CFRelease(d);
    }
    std::shared_ptr<ManagerState> state;
};

// ---- manager ----
namespace {
std::atomic<bool> gManagerUnavailable{false};
}  // namespace

void platform::hid::SetManagerUnavailable(bool unavailable) { gManagerUnavailable = unavailable; }

CFTypeID IOHIDManagerGetTypeID() { return platform::kTypeHIDManager; }

IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef, IOOptionBits)
{
    if (gManagerUnavailable)
        return nullptr;
    auto* m = new __IOHIDManager();
    m->state = std::make_shared<ManagerState>();
    m->state->backend = platform::hid::GetBackend();
    m->state->self = m;
    return m;
}

IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, IOOptionBits)
{
    if (manager == nullptr)
        return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lk(manager->state->m);
    manager->state->closed = false;
    return kIOReturnSuccess;
}

IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits)
{
    if (manager == nullptr)
        return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lk(manager->state->m);
    manager->state->closed = true;
    return kIOReturnSuccess;
}

void IOHIDManagerSetDeviceMatchingMultiple(IOHIDManagerRef manager, CFArrayRef multiple)
{
    if (manager == nullptr)
        return;
    auto st = manager->state;
    std::vector<CFDictionaryRef> criteria;
    for (CFIndex i = 0; i < CFArrayGetCount(multiple); ++i) {
        auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(multiple, i));
        if (CFGetTypeID(d) == CFDictionaryGetTypeID())
            criteria.push_back(static_cast<CFDictionaryRef>(CFRetain(d)));
    }
    if (!st->subscribed) {
        // Subscribe before enumerating so that no arrival falls between the two.
        std::weak_ptr<ManagerState> weak = st;
        st->token = st->backend->subscribe(platform::hid::HotplugListener{
            [weak](const DeviceNode& node) { onArrived(weak, node); }, [weak](uint64_t id) { onRemoved(weak, id); }});
        st->subscribed = true;
    }
    {
        std::lock_guard<std::mutex> lk(st->m);
        ++st->listing;
    }
    std::vector<DeviceNode> nodes = st->backend->enumerate();
    std::vector<CFTypeRef> rel;
    {
        std::lock_guard<std::mutex> lk(st->m);
        // A node removed while the backend listed it is gone, whether it was
        // known here or not: no other removal comes for it.
        std::erase_if(nodes, [&](const DeviceNode& node) { return st->leftWhileListing.count(node.id) != 0; });
        if (--st->listing == 0)
            st->leftWhileListing.clear();
        for (auto d : st->matching)
            rel.push_back(d);
        st->matching = std::move(criteria);
        st->matchingSet = true;
        // Devices that no longer match leave the list.
        for (auto it = st->devices.begin(); it != st->devices.end();) {
            if (!st->matchesLocked(it->second->core->node, it->second->properties)) {
                rel.push_back(it->second);
                it = st->devices.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& node : nodes) {
            if (st->devices.count(node.id) != 0)
                continue;
            CFMutableDictionaryRef props = makeProperties(node);
            if (!st->matchesLocked(node, props)) {
                rel.push_back(props);
                continue;
            }
            IOHIDDeviceRef d = makeDevice(node, st->backend, props);
            st->devices.emplace(node.id, d);
            if (st->loop != nullptr)
                postCallback(st, d, true);
        }
    }
    for (auto r : rel)
        CFRelease(r);
}

void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching)
{
    if (manager == nullptr)
        return;
    CFMutableArrayRef multiple = CFArrayCreateMutable(kCFAllocatorDefault, 1, &kCFTypeArrayCallBacks);
    if (matching != nullptr)
        CFArrayAppendValue(multiple, matching);
    IOHIDManagerSetDeviceMatchingMultiple(manager, multiple);
    CFRelease(multiple);
}

CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef manager)
{
    if (manager == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lk(manager->state->m);
    if (!manager->state->matchingSet)
        return nullptr;
    std::vector<const void*> values;
    for (auto& [id, d] : manager->state->devices)
        values.push_back(d);
    return CFSetCreate(kCFAllocatorDefault, values.data(), static_cast<CFIndex>(values.size()), &kCFTypeSetCallBacks);
}

void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context)
{
    if (manager == nullptr)
        return;
    std::lock_guard<std::mutex> lk(manager->state->m);
    manager->state->matchCallback = callback;
    manager->state->matchContext = context;
}

void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context)
{
    if (manager == nullptr)
        return;
    std::lock_guard<std::mutex> lk(manager->state->m);
    manager->state->removalCallback = callback;
    manager->state->removalContext = context;
}

void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef)
{
    if (manager == nullptr || runLoop == nullptr)
        return;
    auto st = manager->state;
    std::lock_guard<std::mutex> lk(st->m);
    if (st->loop == runLoop)
        return;
    HoldRunLoop(st->loop, runLoop);
    for (auto& [id, d] : st->devices)
        postCallback(st, d, true);  // devices already present
}

void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef)
{
    if (manager == nullptr)
        return;
    std::unique_lock<std::mutex> lk(manager->state->m);
    if (manager->state->loop == runLoop)
        HoldRunLoop(manager->state->loop, nullptr);
}

// ---- device ----
CFTypeID IOHIDDeviceGetTypeID() { return platform::kTypeHIDDevice; }

namespace {

IOReturn openDevice(const std::shared_ptr<DeviceCore>& core)
{
    std::lock_guard<std::mutex> sl(core->sessionMutex);
    {
        std::lock_guard<std::mutex> lk(core->m);
        if (core->gone)
            return kIOReturnNoDevice;
        if (core->openCount > 0) {
            ++core->openCount;
            return kIOReturnSuccess;
        }
    }
    std::weak_ptr<DeviceCore> weak = core;
    int error = 0;
    auto session = core->backend->open(
        core->node.id,
        [weak](const uint8_t* report, size_t length) {
            auto c = weak.lock();
            if (!c)
                return;
            const bool onLoop = tReadingFor == c.get();  // read by the device's run loop itself
            CFRunLoopRef loop = nullptr;
            uint64_t generation = 0;
            {
                std::lock_guard<std::mutex> lk(c->m);
                if (!c->alive || c->openCount == 0 || c->loop == nullptr || c->callback == nullptr)
                    return;
                generation = c->generation;
                if (!onLoop) {
                    loop = c->loop;
                    CFRetain(loop);  // the device may leave it before it is posted to
                }
            }
            if (onLoop) {
                deliverInput(c, generation, report, length);
                return;
            }
            // Posted with the device's lock released: the loop's thread takes it at
            // once to deliver. A report posted to a loop the device has left since,
            // or across a close, finds the generation changed and is dropped there.
            // Never delivered here on the backend's reader, even when the loop is
            // idle: a handler may close the device, whose session's end waits for
            // this very reader, and callers rely on input arriving on the
            // loop's thread alone (it is the thread they refuse to block on). A
            // session that lets the loop read it (updateInput) spares this hop.
            std::vector<uint8_t> data(report, report + length);
            CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [c, generation, data = std::move(data)] {
                deliverInput(c, generation, data.data(), data.size());
            });
            CFRelease(loop);
        },
        [weak] {
            if (auto c = weak.lock()) {
                std::lock_guard<std::mutex> lk(c->m);
                c->gone = true;
            }
        },
        error);
    if (!session)
        return error != 0 ? platform::IOReturnFromErrno(error) : kIOReturnError;
    {
        std::lock_guard<std::mutex> lk(core->m);
        core->session = std::move(session);
        core->openCount = 1;
    }
    return kIOReturnSuccess;
}

}  // namespace

IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits)
{
    if (device == nullptr)
        return kIOReturnBadArgument;
    IOReturn result = openDevice(device->core);
    if (result == kIOReturnSuccess)
        updateInput(device->core);
    return result;
}

IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits)
{
    if (device == nullptr)
        return kIOReturnBadArgument;
    auto core = device->core;
    std::shared_ptr<IBackendSession> session;
    {
        std::unique_lock<std::mutex> lk(core->m);
        if (core->openCount == 0)
            return kIOReturnNotOpen;
        if (--core->openCount > 0)
            return kIOReturnSuccess;
        ++core->generation;
        core->callouts.waitOthers(lk, core->cv);
        session = std::move(core->session);
    }
    updateInput(core);                                   // no loop polls the session's descriptors from now on
    std::lock_guard<std::mutex> sl(core->sessionMutex);  // a write in progress ends first
    // Joins the backend's reader; no input after this. Closed from the input
    // handler on the loop that reads the session, it ends when that read returns.
    session.reset();
    return kIOReturnSuccess;
}

CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key)
{
    if (device == nullptr || key == nullptr)
        return nullptr;
    return CFDictionaryGetValue(device->properties, key);
}

Boolean IOHIDDeviceConformsTo(IOHIDDeviceRef device, uint32_t usagePage, uint32_t usage)
{
    if (device == nullptr)
        return false;
    for (auto& c : device->core->node.collections)
        if (c.usagePage == usagePage && c.usage == usage)
            return true;
    return false;
}

io_service_t IOHIDDeviceGetService(IOHIDDeviceRef device) { return device == nullptr ? 0 : device->service; }

void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef)
{
    if (device == nullptr || runLoop == nullptr)
        return;
    {
        std::unique_lock<std::mutex> lk(device->core->m);
        if (device->core->loop != runLoop) {
            // Off the old loop first, as an unschedule: a call-back in progress
            // there still reads the report buffer, which the new loop's first
            // delivery writes.
            HoldRunLoop(device->core->loop, nullptr);
            ++device->core->generation;
            device->core->callouts.waitOthers(lk, device->core->cv);
        }
        HoldRunLoop(device->core->loop, runLoop);
    }
    updateInput(device->core);
}

void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef)
{
    if (device == nullptr)
        return;
    {
        std::unique_lock<std::mutex> lk(device->core->m);
        if (device->core->loop != runLoop)
            return;
        HoldRunLoop(device->core->loop, nullptr);
        ++device->core->generation;
        device->core->callouts.waitOthers(lk, device->core->cv);
    }
    updateInput(device->core);
}

void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report, CFIndex reportLength,
                                            IOHIDReportCallback callback, void* context)
{
    if (device == nullptr)
        return;
    std::unique_lock<std::mutex> lk(device->core->m);
    auto& c = *device->core;
    if (callback == nullptr || report == nullptr)
        ++c.generation;
    c.callback = callback;
    c.context = context;
    c.buffer = report;
    c.bufferLength = report == nullptr ? 0 : std::max<CFIndex>(reportLength, 0);
}

IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                              const uint8_t* report, CFIndex reportLength)
{
    if (device == nullptr || report == nullptr || reportLength <= 0)
        return kIOReturnBadArgument;
    if (reportType != kIOHIDReportTypeOutput && reportType != kIOHIDReportTypeFeature)
        return kIOReturnUnsupported;
    if (reportID != 0 && report[0] != reportID)
        return kIOReturnBadArgument;
    auto core = device->core;
    std::lock_guard<std::mutex> sl(core->sessionMutex);
    IBackendSession* session = nullptr;
    {
        std::lock_guard<std::mutex> lk(core->m);
        if (core->gone)
            return kIOReturnNoDevice;
        if (core->openCount == 0 || !core->session)
            return kIOReturnNotOpen;
        session = core->session.get();  // destroyed only under sessionMutex
    }
    auto length = static_cast<size_t>(reportLength);
    // A feature report goes out as one, or not at all.
    return platform::IOReturnFromErrno(reportType == kIOHIDReportTypeFeature ? session->setFeature(report, length)
                                                                             : session->write(report, length));
}
