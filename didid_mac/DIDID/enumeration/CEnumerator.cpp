/*
 * Runs the HID manager on an enumeration thread with its own run loop. It filters arrivals by
 * vendor and supported product ID, turns them into receiver or bootloader objects, and places
 * every device in a handle-keyed map that owns it. Callers borrow a device with GetDevice and
 * return it with ReleaseDevice, which go through the device's own Lock and Unlock. RemoveDevice
 * first claims the handle in claimed_, so one thread tears the device down while lookups stop
 * seeing it. A pending-arrival count lets Start wait for paired devices, and the arrival paths
 * feed the update worker's bootloader wait and return watch.
 */
#include "CEnumerator.h"

#include "CClient.h"
#include "CHidDevice.h"
#include "CReceiver.h"
#include "DFUWorker.h"
#include "DJSettings.h"
#include "Singleton.h"
#include "SupportedReceivers.h"

#include <memory>
#include <system_error>

using namespace neosmart;

namespace {

// FindReceiver answers this for a product ID in no row; ProcessHidDevice drops such devices.
constexpr uint32_t kNoReceiverType = 7;

// The counter of handles: library-wide, so that no handle repeats within the process.
std::atomic<uint64_t> g_handleCounter{1};

// Values that name something other than a device: the default receiver
// record and the IOHIDDevice kind of FindDevice.
bool IsReservedHandle(uint64_t handle) { return handle == ~uint64_t(0) || handle == kTagIOHIDDevice; }

// Sets the event when the last holder lets it go: a block posted to a run
// loop that is torn down before it ran still signals.
struct DoneMark {
    SharedEvent event;
    // The block and Start's local pointer share the mark, so whichever is destroyed last sets the
    // event, and Start's wait ends even if the block never runs.
    ~DoneMark() { neosmart::SetEvent(event.get()); }
};

}  // namespace

uint64_t CEnumerator::MakeHandle(uint8_t index, uint64_t counter)
{
    // Example: index 1 with counter 5 gives low 0x01000005, high 0, so the handle is
    // 0x0000000001000005. An index of 0x80 or more makes low negative, and widening then fills
    // bits 32-63 with ones.
    const int32_t low = int32_t(uint32_t(index) << 24 | uint32_t(counter & 0xFFFFFF));
    const uint64_t high = (counter >> 24) & 0xFFFFFF;
    // XOR instead of OR because sign extension may already have set bits 32-63; distinct counters
    // still give distinct handles.
    return uint64_t(int64_t(low)) ^ (high << 32);
}

uint64_t CEnumerator::NextHandle(uint8_t index)
{
    uint64_t handle = 0;
    // Draws again on a reserved value. For example, index 0xFF with counter 0xFFFFFF gives low -1
    // and high 0, which is ~0.
    do
        handle = MakeHandle(index, g_handleCounter.fetch_add(1));
    while (IsReservedHandle(handle));
    return handle;
}

uint64_t CEnumerator::SetHandleCounter(uint64_t next) { return g_handleCounter.exchange(next); }

CEnumerator::CEnumerator() : allArrived_(MakeSharedEvent(true, true)), enumerated_(MakeSharedEvent(true))
{
    // Bootloader rows come after the receiver rows with mask 0, so FindReceiver, which takes the
    // first match, prefers the receiver row for a product ID listed in both.
    for (const SupportedReceiverRow& row : g_supportedReceivers)
        supported_.push_back(Row{row.productId, row.type, row.mask});
    for (uint16_t productId : GetBootloaderProductIds())
        supported_.push_back(Row{productId, DJ_WIRELESS_BOOTLOADER, 0});
}

CEnumerator::~CEnumerator() { Stop(); }

// ---- first enumeration ----

int CEnumerator::Start()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    // Holding threadMutex_ keeps Start, Stop and IsRunning from interleaving; a second Start while
    // running answers 1 without enumerating again.
    if (thread_.joinable())
        return 1;
    {
        std::lock_guard<std::recursive_mutex> map(mapMutex_);
        // Cleared so AddDevice accepts devices again after an earlier Stop.
        stopping_ = false;
    }
    {
        std::lock_guard<std::mutex> pending(pendingMutex_);
        pending_ = 0;
        // Starts with no pending arrivals and the event set, so the wait below ends at once when
        // no paired device is announced.
        SetEvent(allArrived_.get());
    }
    // Reset before the thread starts, so the wait below sees only this run's signal.
    ResetEvent(enumerated_.get());
    initFailed_ = false;
    try {
        thread_ = std::thread(&CEnumerator::EnumerationThread, this);
    } catch (const std::system_error&) {
        return 0;
    }
    WaitForEvent(enumerated_.get());
    if (initFailed_) {
        // The thread has already returned after a failed Init, so this join does not block on a
        // run loop.
        thread_.join();
        return 0;
    }
    // The receivers' scan retries fire on the enumeration thread meanwhile.
    WaitForEvent(allArrived_.get(), GetDJSettings().enumerationWaitMs);

    const SharedEvent completed = MakeSharedEvent(true);
    auto mark = std::make_shared<DoneMark>();
    mark->event = completed;
    // ENUMERATION COMPLETE and started_ are raised on the enumeration thread, the same thread the
    // arrival events come from.
    CFRunLoopPerformBlock(loop_.load(), kCFRunLoopCommonModes, [this, mark] {
        Signal(DJ_EVENT_ENUMERATION_COMPLETE, 0, 0);
        started_ = true;
        SetEvent(mark->event.get());
    });
    // Leaves the block as the mark's other holder, so the DoneMark destructor can fire if the run
    // loop drops the block unrun.
    mark.reset();
    WaitForEvent(completed.get());

    GetDFUWorker().DoRepositoryRefresh();
    return 1;
}

void CEnumerator::EnumerationThread()
{
    // Stored before Init and before enumerated_ is set; Start holds threadMutex_ until then, so
    // Stop never reads a null loop for a running thread.
    loop_ = CFRunLoopGetCurrent();
    if (!Init()) {
        initFailed_ = true;
        SetEvent(enumerated_.get());
        return;
    }
    EnumerateHIDDevices();
    SetEvent(enumerated_.get());
    CFRunLoopRun();
    // CFRunLoopRun returns after Stop's CFRunLoopStop, so the manager is torn down on the thread
    // that ran it.
    CHIDEnum::Stop();
}

bool CEnumerator::IsRunning()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    return thread_.joinable();
}

void CEnumerator::Stop()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    {
        std::lock_guard<std::recursive_mutex> map(mapMutex_);
        // Set first under the map lock, so no device can enter the map while the existing ones are
        // being removed.
        stopping_ = true;
    }
    if (thread_.joinable()) {
        CFRunLoopStop(loop_.load());
        thread_.join();
        loop_ = nullptr;
    }
    std::vector<uint64_t> handles;
    GetAllDeviceHandles(handles);
    // A handle already removed along with its receiver answers 0 here and is skipped.
    for (uint64_t handle : handles)  // paired devices sort first
        RemoveDevice(handle);
    {
        std::unique_lock<std::recursive_mutex> map(mapMutex_);
        // Waits for removals claimed by other threads; only the device deletions happen outside
        // this lock.
        removalDone_.wait(map, [this] { return claimed_.empty(); });
    }
    // Removed devices leave null entries behind; this erases them.
    CleanUpDeviceMap();
    started_ = false;
}

// ---- arrivals ----

uint32_t CEnumerator::FindReceiver(uint16_t productId, uint16_t* mask) const
{
    // The first matching row wins; see the order set in the constructor.
    for (const Row& row : supported_) {
        if (row.productId != productId)
            continue;
        if (mask)
            *mask = row.mask;
        return row.type;
    }
    return kNoReceiverType;
}

int CEnumerator::ProcessHidDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection)
{
    if (!device || !info || !collection)
        return 0;
    // A collection already known is a duplicate arrival and counts as handled (1) without being
    // processed again.
    if (FindDevice(kTagCollection, collection->tag) != 0)
        return 1;
    if (info->VendorID != kMakerVendorId || FindReceiver(info->ProductID, nullptr) == kNoReceiverType)
        return 0;
    return CHPPEnum::ProcessHidDevice(device, info, collection);
}

int CEnumerator::ProcessHPPDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection)
{
    uint16_t mask = 0;
    const uint32_t type = FindReceiver(info->ProductID, &mask);
    CDevice* held = nullptr;
    // All collections of one IOHIDDevice join the same receiver object; a new object is made only
    // for the first one.
    if (const uint64_t owner = FindDevice(kTagIOHIDDevice, reinterpret_cast<uintptr_t>(device))) {
        held = GetDevice(owner);
    } else {
        std::unique_ptr<CReceiver> made(CreateReceiver(this, type));
        // On failure the unique_ptr deletes the receiver, since the map did not take it.
        if (!made || !AddDevice(made.get(), kReceiverIndex))
            return 0;
        held = GetDevice(made.release()->GetHandle());
    }
    // A null from GetDevice, for a handle another thread has claimed, casts to null too;
    // ReleaseDevice ignores null.
    auto* receiver = dynamic_cast<CReceiver*>(held);
    if (!receiver) {
        ReleaseDevice(held);
        return 0;
    }
    const uint8_t reportId = GetReportId(*collection);
    if (receiver->HasCollection(reportId) || !receiver->InitCollection(device, *collection, reportId)) {
        ReleaseDevice(receiver);
        return 0;
    }
    // A receiver starts once, when the last collection of its mask arrives.
    if (receiver->IsStarted() || !receiver->HasAllCollections(mask)) {
        ReleaseDevice(receiver);
        return 1;
    }
    // Start, NoteReturn and Scan run once per receiver, because later collections stop at the
    // check above.
    receiver->Init(info);
    if (!receiver->Start()) {
        const uint64_t handle = receiver->GetHandle();
        // The lock must be released first, because RemoveDevice waits on WaitForLock and would
        // block on it.
        ReleaseDevice(receiver);
        RemoveDevice(handle);  // never announced: no event
        return 0;
    }
    NoteReturn(receiver->GetHandle(), DJ_DEVICETYPE_RECEIVER, info->ProductID);
    receiver->Scan();
    ReleaseDevice(receiver);
    return 1;
}

int CEnumerator::ProcessHidDFUDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection)
{
    // A collection already known answers 0 here, unlike the 1 in ProcessHidDevice.
    if (FindDevice(kTagCollection, collection->tag) != 0)
        return 0;
    auto made = std::make_unique<CHidDevice>(this);
    // Made whole before other threads can find it in the map.
    made->Init(device, info, collection, GetReportId(*collection));
    if (!AddDevice(made.get(), kReceiverIndex))
        return 0;
    // From here on the map owns the object, so every failure path leaves its deletion to the map
    // or to RemoveDevice.
    CHidDevice* bootloader = made.release();  // the map's now
    const uint64_t handle = bootloader->GetHandle();
    CDevice* held = GetDevice(handle);
    // Another thread may already have claimed the new handle; the map still owns the object.
    if (!held)
        return 0;
    const int started = bootloader->Start();
    // Released before any RemoveDevice, for the WaitForLock reason given above.
    ReleaseDevice(held);
    if (!started) {
        RemoveDevice(handle);  // never announced: no event
        return 0;
    }
    if (bootloaderWait_.load() != 0) {
        // The handle is stored before the event is set, so the worker reads it when it wakes.
        bootloaderHandle_ = handle;
        GetDFUWorker().SetEvent(DFU_EVENT_BOOTLOADER_ARRIVED);
    }
    NoteReturn(handle, DJ_DEVICETYPE_HID_BOOTLOADER, info->ProductID);
    return started;
}

void CEnumerator::WatchForReturn(uint16_t receiverProductId, uint16_t bootloaderProductId)
{
    std::lock_guard<std::mutex> lock(returnMutex_);
    // Arming clears any device recorded before.
    return_ = ReturnWatch{true, receiverProductId, bootloaderProductId, 0};
}

void CEnumerator::StopWatchingForReturn()
{
    std::lock_guard<std::mutex> lock(returnMutex_);
    return_.armed = false;
}

uint64_t CEnumerator::GetReturnedDevice()
{
    std::lock_guard<std::mutex> lock(returnMutex_);
    return return_.returned;
}

void CEnumerator::NoteReturn(uint64_t handle, uint32_t devType, uint16_t productId)
{
    {
        std::lock_guard<std::mutex> lock(returnMutex_);
        // Only the first matching device is recorded; later ones are ignored until the watch is
        // armed again.
        if (!return_.armed || return_.returned != 0)
            return;
        // Example: receiverProductId 0 accepts any receiver, while a bootloader's product ID must
        // always match exactly.
        const bool wanted = devType == DJ_DEVICETYPE_RECEIVER
                                ? return_.receiverProductId == 0 || return_.receiverProductId == productId
                                : return_.bootloaderProductId == productId;
        if (!wanted)
            return;
        return_.returned = handle;
    }
    // The event is set outside returnMutex_.
    GetDFUWorker().SetEvent(DFU_EVENT_DEVICE_BACK);
}

void CEnumerator::ProcessDeviceRemoval(IOHIDDeviceRef device)
{
    if (const uint64_t handle = FindDevice(kTagIOHIDDevice, reinterpret_cast<uintptr_t>(device)))
        RemoveDevice(handle);
    // Erases the null entry the removal left behind.
    CleanUpDeviceMap();
}

// ---- the map ----

int CEnumerator::AddDevice(CDevice* device, uint8_t index)
{
    if (!device)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    if (stopping_)
        return 0;
    // A paired device is added only behind a parent that is still in the map and not being
    // removed.
    if (index != kReceiverIndex) {
        const uint64_t parent = device->GetDeviceInfo().Parent;
        const auto it = map_.find(parent);
        if (it == map_.end() || !it->second || claimed_.count(parent) != 0)
            return 0;
    }
    // The map takes ownership only on 1; on 0 the caller still owns the device.
    const uint64_t handle = NextHandle(index);
    device->SetHandle(handle);
    map_[handle].reset(device);
    return 1;
}

CDevice* CEnumerator::GetDevice(uint64_t handle)
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    const auto it = map_.find(handle);
    // A claimed device or a failed Lock gives null; every non-null result must be returned through
    // ReleaseDevice.
    if (it == map_.end() || !it->second || claimed_.count(handle) != 0 || !it->second->Lock())
        return nullptr;
    return it->second.get();
}

void CEnumerator::ReleaseDevice(CDevice* device)
{
    if (device)
        device->Unlock();
}

uint64_t CEnumerator::FindDevice(uint64_t kind, uint64_t value)
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    // Map order is ascending handle order, so the lowest matching handle is answered.
    for (const auto& [handle, device] : map_)
        if (device && claimed_.count(handle) == 0 && device->IsTag(kind, value))
            return handle;
    return 0;
}

int CEnumerator::RemoveDevice(uint64_t handle)
{
    CDevice* device = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex_);
        const auto it = map_.find(handle);
        // Only the first caller claims the handle; any later or concurrent call answers 0 and
        // changes nothing.
        if (it == map_.end() || !it->second || claimed_.count(handle) != 0)
            return 0;
        device = it->second.get();
        // The parent is kept so WaitForChildRemovals can find children being removed by other
        // threads.
        claimed_[handle] = device->GetDeviceInfo().Parent;
    }
    // Children go first. Dropping the map's own use and stopping the device lets WaitForLock
    // return once every borrower has released it.
    RemoveChildren(handle);
    device->Unlock();  // the map's own use
    device->Stop();
    device->WaitForLock();
    // A receiver may have announced a device until its Stop: that one goes too.
    RemoveChildren(handle);
    WaitForChildRemovals(handle);
    std::unique_ptr<CDevice> owned;
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex_);
        // The entry stays behind as null until CleanUpDeviceMap, while the moved pointer keeps the
        // record readable.
        owned = std::move(map_[handle]);
    }
    owned.reset();  // never under the map lock
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex_);
        // The claim ends only after deletion, so Stop and the child waits see the device as gone
        // only once it really is.
        claimed_.erase(handle);
    }
    removalDone_.notify_all();
    return 1;
}

void CEnumerator::RemoveChildren(uint64_t handle)
{
    std::vector<uint64_t> children;
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex_);
        for (const auto& [child, device] : map_)
            if (device && child != handle && claimed_.count(child) == 0 && device->GetDeviceInfo().Parent == handle)
                children.push_back(child);
    }
    for (uint64_t child : children)
        RemoveDevice(child);
}

void CEnumerator::WaitForChildRemovals(uint64_t handle)
{
    std::unique_lock<std::recursive_mutex> lock(mapMutex_);
    removalDone_.wait(lock, [&] {
        // Done once no claimed entry other than the handle itself names it as parent.
        for (const auto& [child, parent] : claimed_)
            if (parent == handle && child != handle)
                return false;
        return true;
    });
}

void CEnumerator::CleanUpDeviceMap()
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    for (auto it = map_.begin(); it != map_.end();)
        it = it->second ? std::next(it) : map_.erase(it);
}

void CEnumerator::GetAllDeviceHandles(std::vector<uint64_t>& handles)
{
    handles.clear();
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    for (const auto& [handle, device] : map_)
        if (device)
            handles.push_back(handle);
}

uint32_t CEnumerator::GetDeviceCount()
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    uint32_t count = 0;
    for (const auto& entry : map_)
        count += entry.second != nullptr;
    return count;
}

int CEnumerator::GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info)
{
    if (!info)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    const auto it = map_.find(handle);
    // A claimed device is still readable here, since its record lasts until deletion.
    if (it == map_.end() || !it->second)
        return 0;
    it->second->GetDeviceInfo(info);
    return 1;
}

uint64_t CEnumerator::GetFirstAvailableReceiver()
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    for (const auto& [handle, device] : map_) {
        if (!device)
            continue;
        const uint32_t type = device->GetDeviceInfo().DevType;
        if (type == DJ_DEVICETYPE_RECEIVER || type == DJ_DEVICETYPE_HID_BOOTLOADER)
            return handle;
    }
    return 0;
}

uint64_t CEnumerator::GetFirstAvailableWirelessDevice()
{
    std::lock_guard<std::recursive_mutex> lock(mapMutex_);
    for (const auto& [handle, device] : map_)
        if (device && device->GetDeviceInfo().DevType != DJ_DEVICETYPE_RECEIVER)
            return handle;
    return 0;
}

// ---- pending arrivals ----

void CEnumerator::AddPendingDevices(uint32_t count)
{
    if (count == 0)
        return;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // The first pending arrival resets the event that Start waits on.
    if (pending_ == 0)
        ResetEvent(allArrived_.get());
    pending_ += int(count);
}

void CEnumerator::CompleteDeviceArrival()
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Extra completions are ignored, so the count never goes below zero.
    if (pending_ == 0)
        return;
    if (--pending_ == 0)
        SetEvent(allArrived_.get());
}

int CEnumerator::GetPendingCount() const
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_;
}

// ---- events, activity, the worker's marks ----

void CEnumerator::Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter)
{
    // Only the suppressed handle's removal is held back, and the flag records that it happened.
    if (event == DJ_EVENT_DEVICE_REMOVAL && handle != 0 && handle == suppressedRemoval_.load()) {
        removalSuppressed_ = true;
        return;
    }
    Singleton<CClient>::Instance().Signal(event, handle, parameter);
}

void CEnumerator::SetSuppressedRemoval(uint64_t handle)
{
    // The flag is cleared before the handle changes.
    removalSuppressed_ = false;
    suppressedRemoval_ = handle;
}

int CEnumerator::ScanActivity(uint32_t interval, bool wait)
{
    // Example: an interval of 50 answers 1 and changes nothing; 0 stops watching and 100 starts
    // it.
    if (interval >= 1 && interval <= 99)
        return 1;
    activityInterval_ = interval;
    std::vector<uint64_t> handles;
    GetAllDeviceHandles(handles);
    for (uint64_t handle : handles) {
        // Claimed or unlockable devices are skipped.
        CDevice* device = GetDevice(handle);
        if (!device)
            continue;
        // Each receiver takes the interval stored last, also when two changes cross.
        if (auto* receiver = dynamic_cast<CReceiver*>(device))
            receiver->FollowActivityInterval(wait);
        else
            device->ScanActivity(interval);
        ReleaseDevice(device);
    }
    return 0;
}
