/*
 * Implements the wireless receivers. Each one reaches its registers through the five-argument
 * GetRegister and SetRegister at kReceiverIndex. It turns unsolicited notification reports into
 * paired-device arrivals, removals, lock, battery and power-up events. A scan asks the receiver
 * for its connections and registers the expected arrivals with the enumerator. A run-loop timer
 * repeats the scan until those arrivals drain or the retries run out. A polling thread, started
 * and stopped under activityMutex_, samples the activity register, and threads that cannot be
 * joined at once wait in retired_. The families differ in name, serial reading, lock register and
 * the notifications they handle, and CreateReceiver picks one by radio type.
 */
#include "CReceiver.h"

#include "CWirelessDevice.h"
#include "DFUWorker.h"
#include "DJSettings.h"
#include "platform/threads/RetiredThreads.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace neosmart;

namespace {

// Notification sub-IDs.
constexpr uint8_t kDeviceConnection = 0x41;
constexpr uint8_t kDeviceDisconnection = 0x40;
constexpr uint8_t kLockStatus = 0x4A;
constexpr uint8_t kOrrindelLockStatus = 0x46;
constexpr uint8_t kBatteryStatus = 0x07;
constexpr uint8_t kBatteryLevel = 0x0D;
constexpr uint8_t kPowerUp = 0x4B;

// Registers.
constexpr uint8_t kFlagsRegister = 0x00;
constexpr uint8_t kConnectionsRegister = 0x02;
constexpr uint8_t kLockRegister = 0xB2;
constexpr uint8_t kOrrindelLockRegister = 0x70;
constexpr uint8_t kActivityRegister = 0xB3;
constexpr uint8_t kPairingRegister = 0xB5;

constexpr uint8_t kSerialParameter = 3;
constexpr uint32_t kReceiverFlags = 262;
// OpenLock rejects anything above this, so the number of seconds fits the single byte written in
// the open command.
constexpr uint32_t kMaxLockSeconds = 254;
constexpr uint16_t kWirelessStatusFeature = 0x1D4B;
// One byte per paired device, with index 1 at byte 0.
constexpr size_t kActivityBytes = 16;

// Display-name counters, library-wide.
std::atomic<int> g_ambrelCounter{1};
// This counter is shared by the Vaskin, Vaskin ROM and Dorvish names, so their numbers never
// repeat among them.
std::atomic<int> g_vaskinCounter{1};
std::atomic<int> g_orrindelCounter{1};

// Each call takes the next number, and the name is cut to 79 characters.
std::string CountedName(const char* format, std::atomic<int>& counter)
{
    char name[80];
    std::snprintf(name, sizeof name, format, counter.fetch_add(1));
    return name;
}

// DevType of a paired device from its connection notification's parameters.
uint32_t PairedDevType(const uint8_t* notification)
{
    // Byte 0 equal to 2 gives 1. Otherwise the low four bits of byte 1 pick a table row: kind 1
    // gives 2, kind 3 gives 3, and kinds 5, 6, 0 and 13 to 15 give kDevTypeUnknown.
    static const uint32_t kByKind[] = {2, 1, 3, 5, kDevTypeUnknown, kDevTypeUnknown, 6, 7, 8, 9, 10, 11};
    if (notification[0] == 2)
        return 1;
    const unsigned kind = notification[1] & 0x0F;
    return kind >= 1 && kind <= 12 ? kByKind[kind - 1] : kDevTypeUnknown;
}

}  // namespace

// What the scan retry timer carries: it reaches the receiver by handle, so a
// receiver that is gone is never touched.
struct ReceiverRetry {
    IEnumerator* enumerator;
    uint64_t handle;

    static void Fire(CFRunLoopTimerRef, void* info)
    {
        auto* retry = static_cast<ReceiverRetry*>(info);
        // The receiver is looked up again on every firing. The device handed out here goes back
        // through ReleaseDevice whether or not it turns out to be a receiver.
        CDevice* device = retry->enumerator->GetDevice(retry->handle);
        if (!device)
            return;
        if (auto* receiver = dynamic_cast<CReceiver*>(device))
            receiver->OnRetryTimer();
        retry->enumerator->ReleaseDevice(device);
    }
    // Serves as the timer context's release callback, so the struct is deleted when the timer
    // itself is released.
    static void Release(const void* info) { delete static_cast<const ReceiverRetry*>(info); }
};

// ---- CReceiver ----

CReceiver::CReceiver(IEnumerator* enumerator, uint32_t radioType) : CDevice(enumerator)
{
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        r.DevType = DJ_DEVICETYPE_RECEIVER;
        r.Parent = 0;
        r.RadioType = radioType;
        r.RadioStatus = 3;
        r.Battery = 1;
        r.Slider = 0;
    });
}

CReceiver::~CReceiver()
{
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Arrivals still outstanding are completed, so the enumerator's pending count is not left
        // waiting for devices this receiver will never report.
        for (; pending_ > 0; --pending_)
            enumerator_->CompleteDeviceArrival();
    }
    StopRetryTimer();
    CReceiver::Stop();
}

DJ_STATUS CReceiver::GetRegister(uint8_t address, uint32_t length, uint8_t* data, int* hppStatus)
{
    // The transport status is handed back through the pointer, and the DJ status is derived from
    // it.
    const int status = GetRegister(kReceiverIndex, address, length, data, GetDJSettings().registerTimeoutMs);
    if (hppStatus)
        *hppStatus = status;
    return HPPStatusToDJStatus(status);
}

DJ_STATUS CReceiver::SetRegister(uint8_t address, uint32_t length, const uint8_t* data, int* hppStatus)
{
    const int status = SetRegister(kReceiverIndex, address, length, data, GetDJSettings().registerTimeoutMs);
    if (hppStatus)
        *hppStatus = status;
    return HPPStatusToDJStatus(status);
}

bool CReceiver::IsTag(uint64_t kind, uint64_t value)
{
    if (value == 0)
        return false;
    if (kind == kTagIOHIDDevice)
        return IsIOHIDDevice(reinterpret_cast<IOHIDDeviceRef>(uintptr_t(value)));
    return IsIOHIDCollection(value);
}

FirmwareVersion CReceiver::GetFirmwareVersion() { return ReadRegisterFirmwareVersion(); }

uint32_t CReceiver::GetRadioType() const
{
    return ReadRecord([](const _DJ_DEVICEINFO& r) { return r.RadioType; });
}

void CReceiver::Stop()
{
    // Reports stop first, so no new notification comes in. Polling then stops and is joined, and
    // only after that does the removal event go out.
    HPPStop();
    ScanActivity(0);
    CDevice::Stop();
}

int CReceiver::InitReceiver(const HID_DeviceInfo* info, const char* name)
{
    // A null info fails with 0 and leaves the record untouched.
    if (!info)
        return 0;
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        CopyField(r.SN, "");
        CopyField(r.Name, name);
        r.ModelID = uint32_t(info->VendorID) << 16 | info->ProductID;
        r.VendorID = info->VendorID;
        r.ProductID = info->ProductID;
        r.VersionNumber = info->VersionNumber;
        r.Flags = kReceiverFlags;
    });
    return 1;
}

int CReceiver::StartReceiver(bool readSerial)
{
    // If the transport does not start, nothing is read and the receiver is never announced.
    if (!HPPStart())
        return 0;
    if (readSerial) {
        // The serial parameter goes in byte 0, and bytes 1 to 4 of the reply are printed as eight
        // uppercase hex digits: 0x12, 0xAB, 0x00, 0x7F give "12AB007F". When the read fails, SN
        // stays empty as set in InitReceiver.
        uint8_t data[16] = {kSerialParameter};
        int status = 0;
        if (GetRegister(kPairingRegister, sizeof data, data, &status) == DJ_SUCCESS) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "%02X%02X%02X%02X", data[1], data[2], data[3], data[4]);
            UpdateRecord([&](_DJ_DEVICEINFO& r) { CopyField(r.SN, serial); });
        }
    }
    // The repository is refreshed only once the enumerator has started.
    if (enumerator_->IsStarted())
        GetDFUWorker().DoRepositoryRefresh();
    GetFirmwareVersion();
    // The DFU status is set before the arrival event, so clients that react to the arrival see it.
    SetDFUStatus(DJ_DFU_UPTODATE);
    return CDevice::Start();
}

DJ_STATUS CReceiver::OpenLock(uint32_t seconds, uint8_t address, const uint8_t (&open)[3], const uint8_t (&close)[3])
{
    // Reset on every call. It is set only when a client closes the lock with 0 seconds, and
    // OnLockStateChange then holds back the pairing-status-1 event.
    closedByClient_ = false;
    if (seconds > kMaxLockSeconds)
        return DJ_INVALID_PARAM;
    int status = 0;
    if (seconds == 0) {
        closedByClient_ = true;
        return SetRegister(address, 3, close, &status);
    }
    return SetRegister(address, 3, open, &status);
}

DJ_STATUS CReceiver::OpenTimedLock(uint32_t seconds)
{
    // The seconds go in byte 2: 30 gives {1, 0, 30}.
    const uint8_t open[3] = {1, 0, uint8_t(seconds)};
    const uint8_t close[3] = {2, 0, 0};
    return OpenLock(seconds, kLockRegister, open, close);
}

// ---- scan ----

uint32_t CReceiver::GetPendingCount() const
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_;
}

void CReceiver::SetPending(uint32_t count)
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Keeps the enumerator's total in step with pending_. Raising 1 to 3 adds two pending devices,
    // and lowering 3 to 1 completes two arrivals.
    if (count > pending_)
        enumerator_->AddPendingDevices(count - pending_);
    for (uint32_t extra = pending_; extra > count; --extra)
        enumerator_->CompleteDeviceArrival();
    pending_ = count;
}

bool CReceiver::CompleteOneArrival()
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // At 0, nothing is completed. The result is true only for the arrival that brings the count to
    // 0.
    if (pending_ == 0)
        return false;
    --pending_;
    enumerator_->CompleteDeviceArrival();
    return pending_ == 0;
}

DJ_STATUS CReceiver::Scan()
{
    int status = 0;
    uint8_t flags[3] = {};
    // When the flags can be read, bit 0 of byte 1 is set. A failed read is skipped, but a failed
    // write ends the scan.
    if (GetRegister(kFlagsRegister, sizeof flags, flags, &status) == DJ_SUCCESS) {
        flags[1] |= 0x01;
        const DJ_STATUS written = SetRegister(kFlagsRegister, sizeof flags, flags, &status);
        if (written != DJ_SUCCESS)
            return written;
    }
    uint8_t connections[3] = {};
    const DJ_STATUS read = GetRegister(kConnectionsRegister, sizeof connections, connections, &status);
    if (read != DJ_SUCCESS)
        return read;
    // Byte 1 of the connections register gives how many arrivals to expect.
    SetPending(connections[1]);
    if (GetPendingCount() == 0) {
        FollowActivityInterval();
        return DJ_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        // Only one retry timer exists at a time, and a scan repeated by the timer reuses it.
        if (!retryTimer_) {
            const auto& settings = GetDJSettings();
            // The timer takes ownership of a new ReceiverRetry, and the release callback deletes
            // it.
            CFRunLoopTimerContext context = {0, new ReceiverRetry{enumerator_, GetHandle()}, nullptr,
                                             &ReceiverRetry::Release, nullptr};
            // The first firing comes after scanRetryFirstMs, then one every scanRetryIntervalMs;
            // 1500 ms becomes 1.5 seconds.
            retryTimer_ = CFRunLoopTimerCreate(
                kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + settings.scanRetryFirstMs / 1000.0,
                settings.scanRetryIntervalMs / 1000.0, 0, 0, &ReceiverRetry::Fire, &context);
            // The timer lives on the run loop of the thread that scanned, and fires only while
            // that loop runs.
            CFRunLoopAddTimer(CFRunLoopGetCurrent(), retryTimer_, kCFRunLoopCommonModes);
        }
    }
    const uint8_t announce[3] = {2, 0, 0};
    // This write comes after the pending count and the timer are in place, so arrivals it prompts
    // find both ready.
    return SetRegister(kConnectionsRegister, sizeof announce, announce, &status);
}

void CReceiver::OnRetryTimer()
{
    CFRunLoopTimerRef finished = nullptr;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        // GetPendingCount is taken under timerMutex_, so the lock order is timerMutex_ then
        // pendingMutex_.
        if (GetPendingCount() == 0) {
            finished = retryTimer_;
            retryTimer_ = nullptr;
            retries_ = 0;
        } else if (retries_ < GetDJSettings().scanRetries) {
            ++retries_;
            again = true;
        }
    }
    if (finished) {
        CFRunLoopTimerInvalidate(finished);
        CFRelease(finished);
    }
    // Scan takes timerMutex_ itself, so it is called only after that lock has been released.
    if (again)
        Scan();
}

void CReceiver::StopRetryTimer()
{
    CFRunLoopTimerRef timer = nullptr;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        // The timer is taken under the lock and invalidated outside it, as in OnRetryTimer.
        timer = retryTimer_;
        retryTimer_ = nullptr;
        retries_ = 0;
    }
    if (timer) {
        CFRunLoopTimerInvalidate(timer);
        CFRelease(timer);
    }
}

uint32_t CReceiver::GetRetryCount() const
{
    std::lock_guard<std::mutex> lock(timerMutex_);
    return retries_;
}

bool CReceiver::HasRetryTimer() const
{
    std::lock_guard<std::mutex> lock(timerMutex_);
    return retryTimer_ != nullptr;
}

// ---- notifications ----

CWirelessDevice* CReceiver::TakePaired(uint8_t index, uint64_t* handle)
{
    const uint64_t found = enumerator_->FindDevice(GetHandle(), index);
    // No match, or the receiver's own handle, yields null. A device that is not a CWirelessDevice
    // is released here. A returned device must be released by the caller.
    if (found == 0 || found == GetHandle())
        return nullptr;
    CDevice* device = enumerator_->GetDevice(found);
    auto* paired = dynamic_cast<CWirelessDevice*>(device);
    if (device && !paired)
        enumerator_->ReleaseDevice(device);
    if (paired && handle)
        *handle = found;
    return paired;
}

void CReceiver::Release(CDevice* device)
{
    if (device)
        enumerator_->ReleaseDevice(device);
}

void CReceiver::OnDeviceArrival(const uint8_t* report, size_t length)
{
    // Byte 1 holds the index, byte 2 the sub-ID, and the notification starts at byte 3. At least 7
    // bytes leave four bytes of notification.
    if (length < 7)
        return;
    const uint8_t index = report[1];
    const uint8_t* notification = report + 3;
    const size_t notificationLength = length - 3;
    bool known = false;
    if (index >= 1 && index <= kMaxPairedIndex) {
        uint64_t old = 0;
        if (CWirelessDevice* existing = TakePaired(index, &old)) {
            // A device already at this index is refreshed in place. When Refresh rejects the
            // notification, the old device is removed and a new one is made.
            known = existing->Refresh(notification, notificationLength);
            Release(existing);
            if (!known)
                enumerator_->RemoveDevice(old);
        }
    }
    const bool ignored = (notification[1] & 0x40) && notification[0] == 5;
    if (!known && !ignored && index >= 1 && index <= kMaxPairedIndex) {
        auto made = std::make_unique<CWirelessDevice>(this, PairedDevType(notification));
        const bool waiting = waitForUpdateMode_.load();
        if (waiting)
            made->SetUpdateMode(1);
        // A use of its own across the start, taken before anyone else can see
        // the device: a removal meanwhile (the receiver unplugged) deletes it
        // only after this one lets go.
        made->Lock();
        // When Init or AddDevice fails, the unique_ptr deletes the device.
        if (made->Init(index, notification, notificationLength) && enumerator_->AddDevice(made.get(), index)) {
            CWirelessDevice* device = made.release();  // the map's now
            // While waitForUpdateMode_ is set, the first new device that starts with wireless
            // status 0 becomes updateModeHandle_, and the DFU worker is told.
            if (device->Start() && waiting && device->GetWirelessStatus() == 0) {
                updateModeHandle_ = device->GetHandle();
                waitForUpdateMode_ = false;
                GetDFUWorker().SetEvent(DFU_EVENT_UPDATE_MODE_DEVICE);
            }
            // Gives back the use taken by made->Lock.
            enumerator_->ReleaseDevice(device);
        }
    }
    // Every arrival notification counts against the pending arrivals, even one that is ignored,
    // refused or carries a bad index.
    if (CompleteOneArrival())
        FollowActivityInterval();
}

void CReceiver::OnDeviceRemoval(uint8_t index)
{
    const uint64_t found = enumerator_->FindDevice(GetHandle(), index);
    if (found == 0 || found == GetHandle())
        return;
    // The link-loss event for this index is cleared before the device is removed.
    SetLinkLossEvent(index, nullptr);
    enumerator_->RemoveDevice(found);
}

void CReceiver::OnLockStateChange(const uint8_t* report, size_t length)
{
    if (length < 5)
        return;
    // Bit 0 of byte 3 picks RadioStatus 4, otherwise 3, and the event goes out only when the
    // status changes.
    const uint32_t status = (report[3] & 0x01) ? 4 : 3;
    bool changed = false;
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        changed = r.RadioStatus != status;
        r.RadioStatus = status;
    });
    if (changed)
        Signal(DJ_EVENT_WIRELESS_STATUS, status);
    // Byte 4 maps to the pairing status: 1 gives 1 unless the client closed the lock, 2 gives 2,
    // and 3 gives 0.
    switch (report[4]) {
        case 1:
            if (!closedByClient_)
                Signal(DJ_EVENT_PAIRING_STATUS, 1);
            break;
        case 2:
            Signal(DJ_EVENT_PAIRING_STATUS, 2);
            break;
        case 3:
            Signal(DJ_EVENT_PAIRING_STATUS, 0);
            break;
        default:
            break;
    }
}

void CReceiver::OnDeviceBatteryChange(const uint8_t* report, size_t length, bool hidpp10Only)
{
    if (length < 6)
        return;
    CWirelessDevice* device = TakePaired(report[1]);
    if (!device)
        return;
    // hidpp10Only limits the update to HID++ 1.0 devices. Byte 2 of the report chooses between the
    // two battery forms.
    if (!hidpp10Only || device->GetProtocolVersion() == CWirelessDevice::kHidpp10)
        device->UpdateBatteryStatus(
            report + 3, report[2] == kBatteryLevel ? CWirelessDevice::kBatteryForm0D : CWirelessDevice::kBatteryForm07);
    Release(device);
}

void CReceiver::OnDeviceReset(uint8_t index)
{
    uint64_t handle = 0;
    CWirelessDevice* device = TakePaired(index, &handle);
    if (!device)
        return;
    // Only HID++ 1.0 devices count a reset as a power-up. The event carries the paired device's
    // handle.
    if (device->GetProtocolVersion() == CWirelessDevice::kHidpp10) {
        GetDFUWorker().DoRepositoryRefresh();
        enumerator_->Signal(DJ_EVENT_DEVICE_POWER_UP, handle, 0);
    }
    Release(device);
}

void CReceiver::OnDeviceEvent(const uint8_t* report, size_t length)
{
    if (length < 7)
        return;
    uint64_t handle = 0;
    CWirelessDevice* device = TakePaired(report[1], &handle);
    if (!device)
        return;
    const int protocol = device->GetProtocolVersion();
    // For HID++ 2.0 and 4.x devices, the index of feature 0x1D4B is looked up into the device's
    // cached index. A report whose byte 2 is that index and whose byte 6 is 1 counts as a
    // power-up.
    if ((protocol == CWirelessDevice::kHidpp20 || protocol == CWirelessDevice::kHidpp4x) &&
        device->GetFeatureIndex(kWirelessStatusFeature, device->WirelessStatusIndex()) == DJ_SUCCESS &&
        report[2] == device->WirelessStatusIndex().load() && report[6] == 1) {
        GetDFUWorker().DoRepositoryRefresh();
        enumerator_->Signal(DJ_EVENT_DEVICE_POWER_UP, handle, 0);
    }
    Release(device);
}

// Shared by the Vaskin and Orrindel families. They handle no removal or power-up notification, and
// lockSubId selects the family's own lock sub-ID.
void CReceiver::ProcessArrivalLockBattery(const uint8_t* report, size_t length, uint8_t lockSubId)
{
    if (!IsStarted() || length < 3)
        return;
    if (report[2] == kDeviceConnection)
        OnDeviceArrival(report, length);
    else if (report[2] == lockSubId)
        OnLockStateChange(report, length);
    else if (report[2] == kBatteryStatus || report[2] == kBatteryLevel)
        OnDeviceBatteryChange(report, length, false);
}

// ---- activity ----

void CReceiver::ScanActivity(uint32_t interval) { ChangeActivity(interval, false, true); }

// Takes the interval from the enumerator, where an interval of 0 stops polling.
void CReceiver::FollowActivityInterval(bool wait) { ChangeActivity(0, true, wait); }

void CReceiver::ChangeActivity(uint32_t interval, bool enumeratorInterval, bool wait)
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(activityMutex_);
        // Read under the lock: of two changes of the enumerator's interval, the
        // one applied last here is the one stored last.
        if (enumeratorInterval)
            interval = enumerator_->GetActivityInterval();
        const bool self = activity_.joinable() && activity_.get_id() == std::this_thread::get_id();
        const bool stopping = activityRun_.stopping;
        if (interval != 0) {
            // The polling thread reads activityInterval_ before each wait, so a running thread
            // picks up the new value without being restarted.
            activityInterval_ = interval;
            if (activity_.joinable() && !*activityRun_.ended && !stopping)
                return;  // already watching
            if (self)
                return;  // a thread on its way out cannot start its successor
            if (activity_.joinable())
                finished.push_back(std::move(activity_));
            // Each run gets its own stop event and ended flag, shared with its thread. A retired
            // thread keeps a valid event, and stopping an old run cannot stop the new one.
            activityRun_ = ActivityRun{MakeSharedEvent(true), std::make_shared<std::atomic<bool>>(false)};
            activity_ = std::thread(&CReceiver::ActiveDevicePollingThread, this, activityRun_);
        } else if (activity_.joinable()) {
            SetEvent(activityRun_.stop.get());
            activityRun_.stopping = true;
            if (!self)  // else joined by the next start or by the receiver's end
                finished.push_back(std::move(activity_));
        }
        if (!wait) {
            // Joined by a later call that may wait, or by the receiver's end.
            for (std::thread& thread : finished)
                retired_.push_back(std::move(thread));
            return;
        }
        // A waiting call also joins the threads left earlier in retired_.
        for (std::thread& thread : platform::takeRetiredThreads(retired_))
            finished.push_back(std::move(thread));
    }
    // Threads are joined after the lock is released, so other activity calls are not held up while
    // a thread finishes its last read.
    platform::joinThreads(finished);
}

bool CReceiver::IsActivityRunning() const
{
    std::lock_guard<std::mutex> lock(activityMutex_);
    // Running means the thread has neither ended nor been asked to stop.
    return activity_.joinable() && !*activityRun_.ended && !activityRun_.stopping;
}

void CReceiver::ActiveDevicePollingThread(ActivityRun run)
{
    // ended is set on every way out of the thread, including the early returns.
    struct EndMark {
        std::atomic<bool>& ended;
        ~EndMark() { ended = true; }
    } mark{*run.ended};
    neosmart_event_t stop = run.stop.get();

    // If the stop event is set during the first wait, the thread ends without reading.
    if (WaitForEvent(stop, GetDJSettings().activityFirstWaitMs) == 0)
        return;
    uint8_t previous[kActivityBytes] = {};
    int status = 0;
    // A failed baseline read ends the thread without any events.
    if (GetRegister(kActivityRegister, sizeof previous, previous, &status) != DJ_SUCCESS)
        return;
    // Indexed by device index, with entry 0 unused.
    bool active[kMaxPairedIndex + 1] = {};
    // The loop goes on only while the wait times out. A stop, or any other wait result, ends it.
    while (WaitForEvent(stop, activityInterval_.load()) == WAIT_TIMEOUT) {
        uint8_t current[kActivityBytes] = {};
        // A failed read skips the round and keeps the previous sample.
        if (GetRegister(kActivityRegister, sizeof current, current, &status) != DJ_SUCCESS)
            continue;
        for (uint8_t index = 1; index <= kMaxPairedIndex; ++index) {
            const uint64_t device = enumerator_->FindDevice(GetHandle(), index);
            if (device == 0)
                continue;
            // A change while idle raises activity 1, and a sample with no change while active
            // raises 0. If index 2 goes from 5 to 6, the event is 1; if the next sample is also 6,
            // the event is 0.
            const bool changed = current[index - 1] != previous[index - 1];
            if (!changed && active[index]) {
                enumerator_->Signal(DJ_EVENT_USER_ACTIVITY, device, 0);
                active[index] = false;
            } else if (changed && !active[index]) {
                enumerator_->Signal(DJ_EVENT_USER_ACTIVITY, device, 1);
                active[index] = true;
            }
        }
        std::memcpy(previous, current, sizeof previous);
    }
    // On the way out, every index still active gets a 0, so no device is left reported as active.
    for (uint8_t index = 1; index <= kMaxPairedIndex; ++index) {
        if (!active[index])
            continue;
        if (const uint64_t device = enumerator_->FindDevice(GetHandle(), index))
            enumerator_->Signal(DJ_EVENT_USER_ACTIVITY, device, 0);
    }
}

// ---- families ----

CDJReceiver::CDJReceiver(IEnumerator* enumerator, uint32_t radioType) : CReceiver(enumerator, radioType) {}

int CDJReceiver::Init(const HID_DeviceInfo* info)
{
    return InitReceiver(info, CountedName("Ambrel receiver [%d]", g_ambrelCounter).c_str());
}

// Only this family reads the serial number at start.
int CDJReceiver::Start() { return StartReceiver(true); }

DJ_STATUS CDJReceiver::Open(uint32_t seconds) { return OpenTimedLock(seconds); }

DJ_STATUS CDJReceiver::UnpairDeviceAtIndex(uint8_t index)
{
    // Unpairing writes {3, index, 0} to the lock register.
    const uint8_t unpair[3] = {3, index, 0};
    int status = 0;
    return SetRegister(kLockRegister, sizeof unpair, unpair, &status);
}

void CDJReceiver::ProcessSpontaneous(const uint8_t* report, size_t length)
{
    // Reports are dropped until the receiver has started, and whenever they are shorter than 3
    // bytes.
    if (!IsStarted() || length < 3)
        return;
    switch (report[2]) {
        case kDeviceConnection:
            OnDeviceArrival(report, length);
            break;
        case kDeviceDisconnection:
            OnDeviceRemoval(report[1]);
            break;
        case kLockStatus:
            OnLockStateChange(report, length);
            break;
        // The Orrindel lock sub-ID is recognised here and ignored.
        case kOrrindelLockStatus:
            break;
        case kBatteryStatus:
        case kBatteryLevel:
            OnDeviceBatteryChange(report, length, true);
            break;
        case kPowerUp:
            OnDeviceReset(report[1]);
            break;
        default:
            // Any other sub-ID from an index below kReceiverIndex goes to the paired device's
            // event handling.
            if (report[1] < kReceiverIndex)
                OnDeviceEvent(report, length);
            break;
    }
}

CDJGamingReceiver::CDJGamingReceiver(IEnumerator* enumerator) : CDJReceiver(enumerator, DJ_WIRELESS_GAMING_AMBREL) {}

int CDJGamingReceiver::Init(const HID_DeviceInfo* info)
{
    // Uses the same counter as CDJReceiver, so Ambrel and gaming receivers never share a number.
    return InitReceiver(info, CountedName("Gaming Ambrel receiver [%d]", g_ambrelCounter).c_str());
}

CVaskinReceiver::CVaskinReceiver(IEnumerator* enumerator, uint32_t radioType) : CReceiver(enumerator, radioType) {}

int CVaskinReceiver::Init(const HID_DeviceInfo* info)
{
    // The radio type comes from the record the constructor filled, and it picks the name format.
    const uint32_t type = GetRadioType();
    const char* format = type == DJ_WIRELESS_DORVISH      ? "Dorvish receiver [%d]"
                         : type == DJ_WIRELESS_VASKIN_ROM ? "Vaskin ROM receiver [%d]"
                                                          : "Vaskin receiver [%d]";
    return InitReceiver(info, CountedName(format, g_vaskinCounter).c_str());
}

// The serial number is not read for this family.
int CVaskinReceiver::Start() { return StartReceiver(false); }

DJ_STATUS CVaskinReceiver::Open(uint32_t seconds) { return OpenTimedLock(seconds); }

DJ_STATUS CVaskinReceiver::UnpairDeviceAtIndex(uint8_t) { return DJ_NOT_SUPPORTED; }

void CVaskinReceiver::ProcessSpontaneous(const uint8_t* report, size_t length)
{
    ProcessArrivalLockBattery(report, length, kLockStatus);
}

COrrindelReceiver::COrrindelReceiver(IEnumerator* enumerator) : CReceiver(enumerator, DJ_WIRELESS_ORRINDEL) {}

int COrrindelReceiver::Init(const HID_DeviceInfo* info)
{
    return InitReceiver(info, CountedName("Orrindel receiver [%d]", g_orrindelCounter).c_str());
}

int COrrindelReceiver::Start() { return StartReceiver(false); }

DJ_STATUS COrrindelReceiver::Open(uint32_t seconds)
{
    // The receiver keeps its lock open for a time of its own.
    const uint8_t open[3] = {2, 1, 0};
    const uint8_t close[3] = {1, 1, 0};
    // Values above 254 are still rejected. Any other nonzero value writes the same open command,
    // and 0 writes close.
    return OpenLock(seconds, kOrrindelLockRegister, open, close);
}

DJ_STATUS COrrindelReceiver::UnpairDeviceAtIndex(uint8_t) { return DJ_NOT_SUPPORTED; }

void COrrindelReceiver::ProcessSpontaneous(const uint8_t* report, size_t length)
{
    ProcessArrivalLockBattery(report, length, kOrrindelLockStatus);
}

CReceiver* CreateReceiver(IEnumerator* enumerator, uint32_t type)
{
    switch (type) {
        case DJ_WIRELESS_ORRINDEL:
            return new COrrindelReceiver(enumerator);
        case DJ_WIRELESS_DORVISH:
        case DJ_WIRELESS_VASKIN:
        case DJ_WIRELESS_VASKIN_ROM:
            return new CVaskinReceiver(enumerator, type);
        case DJ_WIRELESS_AMBREL:
            return new CDJReceiver(enumerator);
        case DJ_WIRELESS_GAMING_AMBREL:
            return new CDJGamingReceiver(enumerator);
        default:
            // An unknown type gives null. Any other type returns a new receiver owned by the
            // caller.
            return nullptr;
    }
}
