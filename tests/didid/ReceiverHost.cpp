/*
 * Test scaffolding that lets receiver tests run the library against a simulated HID backend.
 * TestHost is the enumerator: it keeps a handle-keyed device map behind a recursive mutex, hands
 * devices out locked, removes them children first, and records every signalled event in an
 * EventLog that threads can wait on. OfferReceiver and OfferBootloader read a simulated device's
 * collections and build, register and start the library objects for it. ReceiverRig puts it all
 * together: it installs the short settings and the recording DFU worker, creates the HID world and
 * the receiver model, and tears them down in an order that removes the devices before the
 * simulated unit goes.
 */
#include "ReceiverHost.h"

#include "CHIDEnum.h"
#include "HIDTypes.h"

#include <algorithm>
#include <thread>

namespace didid_test {

namespace {

// The usage page that OfferBootloader matches, together with usage 1.
constexpr uint32_t kBootloaderPage = 0xFFB0;

}  // namespace

// ---- TestHost ----

TestHost::~TestHost()
{
    // Paired devices first: their handles sort below the receivers'.
    for (uint64_t handle : Handles())
        RemoveDevice(handle);
}

// Adding the event to the log also wakes any thread blocked in WaitFor.
void TestHost::Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter)
{
    log_.Add(Event{event, handle, parameter});
}

int TestHost::AddDevice(CDevice* device, uint8_t index)
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    // The index goes in the top 8 bits and a 24-bit wrapping counter in the rest. The value is
    // sign-extended through int32/int64, so index 1 with counter 5 gives 0x01000005. With index
    // 0x80 and counter 1 it gives 0xFFFFFFFF80000001, which sorts above every lower index in the
    // map. Always reports success.
    const int32_t handle = int32_t(uint32_t(index) << 24 | (counter_++ & 0xFFFFFF));
    device->SetHandle(uint64_t(int64_t(handle)));
    map_[device->GetHandle()] = device;
    return 1;
}

// A device whose removal has begun is no longer handed out or found, as in
// the library's enumerator: a receiver that meets its paired device's
// connection notification meanwhile makes a new device at that index, and
// one more notification finds the new one, not the departing one.
CDevice* TestHost::GetDevice(uint64_t handle)
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    auto it = map_.find(handle);
    // Returns null for an unknown handle, a null entry, a device being removed, or a failed Lock.
    // A non-null result must be passed back to ReleaseDevice.
    if (it == map_.end() || !it->second || removing_.count(handle) != 0 || !it->second->Lock())
        return nullptr;
    return it->second;
}

// Null is accepted, so callers can release whatever GetDevice returned without checking.
void TestHost::ReleaseDevice(CDevice* device)
{
    if (device)
        device->Unlock();
}

uint64_t TestHost::FindDevice(uint64_t kind, uint64_t value)
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    // Returns the first match in ascending handle order and skips devices whose removal has begun.
    // Returns 0 when nothing matches.
    for (auto& [handle, device] : map_)
        if (device && removing_.count(handle) == 0 && device->IsTag(kind, value))
            return handle;
    return 0;
}

int TestHost::RemoveDevice(uint64_t handle)
{
    CDevice* device = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex_);
        auto it = map_.find(handle);
        // The insert into removing_ fails for a removal already under way, so a second or
        // concurrent call returns 0 and the device is deleted only once.
        if (it == map_.end() || !it->second || !removing_.insert(handle).second)
            return 0;
        device = it->second;
    }
    // The mutex is released before this point, so other threads can still look up other devices
    // while children are removed and this device stops.
    RemoveChildren(handle);
    device->Unlock();
    device->Stop();
    // The device is stopped first and then waited on until its outstanding locks are gone, so it
    // is deleted only after no GetDevice holder remains.
    device->WaitForLock();
    // A receiver may have announced a device until its Stop: that one goes too.
    RemoveChildren(handle);
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    delete device;
    map_.erase(handle);
    removing_.erase(handle);
    return 1;
}

void TestHost::RemoveChildren(uint64_t handle)
{
    std::vector<uint64_t> children;
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex_);
        // Children are collected under the lock and removed afterwards, because RemoveDevice
        // erases from map_ and would invalidate this iteration.
        for (auto& [child, other] : map_)
            if (other && child != handle && other->GetDeviceInfo().Parent == handle)
                children.push_back(child);
    }
    for (uint64_t child : children)
        RemoveDevice(child);
}

// pending_ counts announced arrivals that have not completed yet. StartWith waits for it to return
// to zero.
void TestHost::AddPendingDevices(uint32_t count) { pending_ += int(count); }

void TestHost::CompleteDeviceArrival() { --pending_; }

std::vector<uint64_t> TestHost::Handles() const
{
    // Returns a copy, so callers such as the destructors can remove devices while looping over it.
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    std::vector<uint64_t> handles;
    for (auto& [handle, device] : map_)
        if (device)
            handles.push_back(handle);
    return handles;
}

_DJ_DEVICEINFO TestHost::Info(uint64_t handle)
{
    _DJ_DEVICEINFO info{};
    // Goes through GetDevice, so a device whose removal has begun yields the zeroed record, just
    // like an unknown handle.
    if (CDevice* device = GetDevice(handle)) {
        info = device->GetDeviceInfo();
        ReleaseDevice(device);
    }
    return info;
}

// ---- EventLog ----

void EventLog::Add(const Event& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    // Notifying while the lock is held means a WaitFor predicate cannot miss this event.
    changed_.notify_all();
}

std::vector<Event> EventLog::Events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Event> EventLog::Events(DJ_EVENTTYPE type) const
{
    std::vector<Event> out;
    // Filters a copy, so the mutex is not held during the loop.
    for (const Event& e : Events())
        if (e.type == type)
            out.push_back(e);
    return out;
}

size_t EventLog::Count(DJ_EVENTTYPE type) const { return Events(type).size(); }

bool EventLog::WaitFor(DJ_EVENTTYPE type, size_t count, Millis limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every matching event in the log, including ones raised before the call. For example,
    // with count 2 and one event already logged, a single further event satisfies the wait.
    // Returns false when the limit passes first.
    return changed_.wait_for(lock, limit, [&] {
        size_t n = 0;
        for (const Event& e : events_)
            n += e.type == type;
        return n >= count;
    });
}

void EventLog::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

bool WaitUntil(const std::function<bool()>& condition, Millis limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so a condition that already holds succeeds
    // even with a zero limit. Polls every 2 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(Millis(2));
    }
    return true;
}

size_t RegisterWrites(const sim::ReceiverModel& model, uint8_t address, const std::vector<uint8_t>& params)
{
    size_t n = 0;
    // Each access's parameters are cut to the length of `params` before comparing, so {1} matches
    // an access with {1, 0, 0}. An access with fewer bytes than `params` never matches, and an
    // empty `params` matches any access that meets the other tests.
    for (const auto& a : model.accesses())
        n += a.deviceIndex == 0xFF && (a.subId == 0x80 || a.subId == 0x82) && a.address == address &&
             std::vector<uint8_t>(a.params.begin(), a.params.begin() + std::min(a.params.size(), params.size())) ==
                 params;
    return n;
}

CReceiver* TestHost::OfferReceiver(IOHIDDeviceRef device, uint32_t type, uint16_t mask)
{
    HID_DeviceInfo info;
    std::vector<HID_CollectionInfo> collections;
    HIDReadDevice(device, info, collections);
    CReceiver* receiver = nullptr;
    for (const HID_CollectionInfo& collection : collections) {
        const uint8_t reportId = CHPPEnum::GetReportId(collection);
        if (reportId == 0xFF)
            continue;
        if (!receiver) {
            // An existing receiver is found through the IOHID device pointer tag, so later offers
            // of the same device reuse it instead of creating another.
            const uint64_t owner = FindDevice(kTagIOHIDDevice, reinterpret_cast<uintptr_t>(device));
            {
                std::lock_guard<std::recursive_mutex> lock(mapMutex_);
                // dynamic_cast yields null if the owner is not a CReceiver, and CreateReceiver can
                // also return null; either way the offer returns null.
                receiver = owner ? dynamic_cast<CReceiver*>(map_.at(owner)) : CreateReceiver(this, type);
            }
            if (!receiver)
                return nullptr;
            if (!owner)
                AddDevice(receiver, kReceiverIndex);
        }
        // Collections the receiver already holds, or whose initialisation fails, are skipped.
        if (receiver->HasCollection(reportId) || !receiver->InitCollection(device, collection, reportId))
            continue;
        // The receiver is brought up only once every collection named in the mask is held;
        // ReceiverRig passes 1 for type 0 and 3 otherwise.
        if (receiver->HasAllCollections(mask)) {
            info.collection = collection;
            receiver->Init(&info);
            receiver->Start();
            receiver->Scan();
        }
    }
    return receiver;
}

CHidDevice* TestHost::OfferBootloader(IOHIDDeviceRef device)
{
    HID_DeviceInfo info;
    std::vector<HID_CollectionInfo> collections;
    HIDReadDevice(device, info, collections);
    for (const HID_CollectionInfo& collection : collections) {
        if (collection.usagePage != kBootloaderPage || collection.usage != 1)
            continue;
        auto* bootloader = new CHidDevice(this);
        // The device is registered so it has a handle before Init and Start. If Start fails,
        // RemoveDevice deletes it. Only the first matching collection is used.
        AddDevice(bootloader, kReceiverIndex);
        info.collection = collection;
        bootloader->Init(device, &info, &collection, 0xFF);
        if (!bootloader->Start()) {
            RemoveDevice(bootloader->GetHandle());
            return nullptr;
        }
        return bootloader;
    }
    return nullptr;
}

// ---- RecordingWorker ----

int RecordingWorker::DoRepositoryRefresh()
{
    ++refreshes_;
    return 0;
}

void RecordingWorker::SetEvent(DFUWorkerEvent id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(id);
}

std::vector<DFUWorkerEvent> RecordingWorker::EventsSet() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

DJ_STATUS RecordingWorker::DoDFU(uint64_t handle, DFUOperations operation, int silent, const char* firmware,
                                 const char* signature)
{
    // The busy check comes before the lock and before recording, so a busy worker leaves Requests
    // unchanged.
    if (busy)
        return DJ_DFU_IN_PROGRESS;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(
        DFURequest{handle, operation, silent, firmware ? firmware : "<null>", signature ? signature : "<null>"});
    return result.load();
}

std::string RecordingWorker::GetDFUPath()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

std::vector<DFURequest> RecordingWorker::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void RecordingWorker::SetDFUPath(std::string path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = std::move(path);
}

// ---- ShortTimes ----

ShortTimes::ShortTimes()
{
    DJSettings& s = GetDJSettings();
    // The whole settings block is reset to defaults before shortening, so values from an earlier
    // test cannot leak in. The destructor resets them to defaults again.
    s = DJSettings{};
    s.registerTimeoutMs = 1000;
    s.bootloaderReplyTimeoutMs = 300;
    s.busyPauseMs = 10;
    s.scanRetryFirstMs = 40;
    s.scanRetryIntervalMs = 40;
    s.activityFirstWaitMs = 10;
}

ShortTimes::~ShortTimes() { GetDJSettings() = DJSettings{}; }

// ---- HidWorld ----

HidWorld::HidWorld() : backend(std::make_shared<sim::hid::SimHidBackend>())
{
    // The backend is installed before the manager is created, so the manager enumerates the
    // simulated devices.
    platform::hid::SetBackend(backend);
    manager_ = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    const int32_t vendor = 0x2F5A;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vendor);
    CFDictionarySetValue(matching, CFSTR(kIOHIDVendorIDKey), number);
    IOHIDManagerSetDeviceMatching(manager_, matching);
    CFRelease(number);
    CFRelease(matching);
}

HidWorld::~HidWorld()
{
    // The manager is released while its backend is still installed.
    CFRelease(manager_);
    platform::hid::SetBackend(nullptr);
}

IOHIDDeviceRef HidWorld::Device(uint64_t nodeId)
{
    // Returns null right away for a node the backend does not know. Otherwise it polls every 1 ms
    // for up to 30 s, matching on both location ID and product ID. If several devices match, the
    // last one in the set is returned.
    const auto node = backend->node(nodeId);
    if (!node)
        return nullptr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        IOHIDDeviceRef found = nullptr;
        if (CFSetRef devices = IOHIDManagerCopyDevices(manager_)) {
            std::vector<const void*> values(size_t(CFSetGetCount(devices)));
            CFSetGetValues(devices, values.data());
            for (const void* value : values) {
                auto device = static_cast<IOHIDDeviceRef>(const_cast<void*>(value));
                if (uint32_t(HIDGetIntProperty(device, kIOHIDLocationIDKey)) == node->locationId &&
                    uint32_t(HIDGetIntProperty(device, kIOHIDProductIDKey)) == node->productId)
                    found = device;
            }
            CFRelease(devices);
        }
        if (found)
            return found;
        std::this_thread::sleep_for(Millis(1));
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
}

// ---- ReceiverRig ----

ReceiverRig::ReceiverRig(uint32_t receiverType, std::optional<sim::CollectionOrder> order, uint16_t productId)
    : type(receiverType)
{
    // The worker is installed for the library as a whole, and the destructor uninstalls it as its
    // last step.
    SetDFUWorker(&worker);
    sim::ReceiverModel::Options options;
    options.type = receiverType;
    options.lockSecond = Millis(10);
    model = std::make_shared<sim::ReceiverModel>(options);
    sim::ReceiverUnit::Options unitOptions;
    unitOptions.receiverSpec = sim::ReceiverModel::spec(productId, order, receiverType);
    unitOptions.bootloaderSpec = sim::ReceiverBootloader::spec(0x5D07);
    unit = std::make_unique<sim::ReceiverUnit>(world.backend, model, unitOptions);
}

ReceiverRig::~ReceiverRig()
{
    // Devices are removed while the simulated unit still exists, and only then is the unit
    // dropped. Because the ShortTimes member is declared before the others, it is destroyed last,
    // so settings go back to defaults after everything else is gone.
    for (uint64_t handle : host.Handles())
        host.RemoveDevice(handle);
    unit.reset();
    SetDFUWorker(nullptr);
}

CReceiver* ReceiverRig::Start()
{
    const uint64_t node = unit->plug();
    receiver = host.OfferReceiver(world.Device(node), type, type == 0 ? 1 : 3);
    return receiver;
}

uint64_t ReceiverRig::StartWith(sim::PairedDevice device, uint8_t index)
{
    model->pair(index, std::move(device));
    if (!Start())
        return 0;
    // The result of this wait is ignored. A device that never arrived shows up as a 0 handle from
    // Paired.
    WaitUntil([&] { return host.Pending() == 0 && receiver->GetPendingCount() == 0; });
    return Paired(index);
}

}  // namespace didid_test
