/*
 * Runs firmware updates one at a time on a worker thread and keeps devices' update statuses fresh
 * on a separate status thread. DoDFU records the request in record_, and DFUThread picks a Prepare
 * step by operation. It then runs the engine built by DFUFactory through RunEngine and maps the
 * result to a final status through a Complete step before telling the client. Both threads wait on
 * events kept in events_ by id. busy_ admits one update from DoDFU to its end. passMutex_ and the
 * updates_ counter keep a status pass and an update's start apart.
 */
#include "CDFU.h"

#include "CClient.h"
#include "CDevice.h"
#include "CEnumerator.h"
#include "CReceiver.h"
#include "CWirelessDevice.h"
#include "DFUFactory.h"
#include "DFUSettings.h"
#include "DJLogger.h"
#include "DJTexts.h"
#include "FirmwareFiles.h"
#include "FirmwareRepository.h"
#include "Singleton.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

CEnumerator& Enumerator() { return Singleton<CEnumerator>::Instance(); }

// "%s_%03x_%03x_%05x"
std::string VersionText(const char* prefix, unsigned major, unsigned minor, unsigned build)
{
    char text[80];
    // Hex fields zero-padded to 3, 3 and 5 digits: prefix "ABC" with 0x12, 0x3, 0x45 gives
    // "ABC_012_003_00045"; longer text is cut at 79 characters.
    std::snprintf(text, sizeof text, "%s_%03x_%03x_%05x", prefix, major, minor, build);
    return text;
}

std::string VersionText(const FirmwareVersion& version)
{
    return VersionText(version.prefix, version.major, version.minor, version.build);
}

std::string VersionText(const SFirmware& firmware)
{
    return VersionText(firmware.prefix, firmware.major, firmware.minor, firmware.build);
}

FirmwareVersion UnknownVersion()
{
    // Starting value for ReadDUDInfos; callers look at major afterwards to learn whether a version
    // was read.
    FirmwareVersion version;
    version.SetPrefix("UNK");
    return version;
}

// Complete steps: the status of the results 0, 4, 7, 13 and any other.
constexpr DJ_DFUSTATUS kWirelessStatuses[5] = {DJ_DFU_SUCCEEDED, DJ_DFU_UPTODATE, DJ_DFU_AVAILABLE,
                                               DJ_DFU_UNRECOVERABLE, DJ_DFU_FAILED};
// Receiver updates report a low-battery result as FAILED, where the wireless table leaves the
// device AVAILABLE.
constexpr DJ_DFUSTATUS kReceiverStatuses[5] = {DJ_DFU_SUCCEEDED, DJ_DFU_UPTODATE, DJ_DFU_FAILED, DJ_DFU_UNRECOVERABLE,
                                               DJ_DFU_FAILED};
// In a recovery, no firmware to offer is reported as DJ_DFU_NEWER_SW_NEEDED instead of UPTODATE.
constexpr DJ_DFUSTATUS kRecoveryStatuses[5] = {DJ_DFU_SUCCEEDED, DJ_DFU_NEWER_SW_NEEDED, DJ_DFU_FAILED,
                                               DJ_DFU_UNRECOVERABLE, DJ_DFU_FAILED};
constexpr DJ_DFUSTATUS kPairedRecoveryStatuses[5] = {DJ_DFU_SUCCEEDED, DJ_DFU_NEWER_SW_NEEDED, DJ_DFU_AVAILABLE,
                                                     DJ_DFU_UNRECOVERABLE, DJ_DFU_FAILED};

}  // namespace

// ---- SDFUData ----

SDFUData::SDFUData()
{
    // Zeroed so ToString and the handle fields read defined values before GetDeviceInfo fills the
    // snapshot.
    std::memset(&snapshot, 0, sizeof snapshot);
    // Four bytes copy the terminating NUL too, so both prefixes are C strings from the start.
    std::memcpy(firmware.prefix, "UNK", 4);
    std::memcpy(signature.prefix, "UNK", 4);
}

std::string SDFUData::ToString() const
{
    // Once RunEngine has built an image, its parsed firmware description is logged instead of the
    // requested one.
    char package[2048];
    (image ? image->firmware : firmware).ToString(package, sizeof package);
    char info[kDevInfoTextMax];
    DevInfoText(&snapshot, info);
    std::string text = "Op[" + std::to_string(int(Op)) + "],FWPackage[" + package + "], DevInfo[" + info + "]";
    return text;
}

// ---- life ----

CDFU::CDFU()
{
    // Events made here start unsignaled; DEVICE_CONNECTED and LINK_LOST are absent and are added
    // per update by LinkEvents or the Prepare steps, then removed by Conclude.
    SetSupportedEvents({DFU_EVENT_CLIENT_ACTION, DFU_EVENT_CANCEL, DFU_EVENT_QUIT, DFU_EVENT_REPOSITORY_REFRESH,
                        DFU_EVENT_UPDATE_MODE_DEVICE, DFU_EVENT_BOOTLOADER_ARRIVED, DFU_EVENT_DEVICE_BACK});
    // Quit stays set: the status thread and an engine may wait for it at once.
    AddToSupportedEvents(DFU_EVENT_QUIT, MakeSharedEvent(true));
    // The thread starts only after the events exist, since its first act is to wait on them.
    status_ = std::thread(&CDFU::DFUStatusThread, this);
    SetDFUWorker(this);
}

CDFU::~CDFU()
{
    // Quit is set first so the status thread, an engine's waits and any Pause return before the
    // joins below.
    SetEvent(DFU_EVENT_QUIT);
    std::thread worker, previous;
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        // Threads are taken out under the lock but joined outside it, because DFUThread takes
        // workerMutex_ at its start to collect previous_.
        worker = std::move(worker_);
        previous = std::move(previous_);
    }
    for (std::thread* thread : {&worker, &previous})
        if (thread->joinable())
            thread->join();
    if (status_.joinable())
        status_.join();
    if (&GetDFUWorker() == this)
        SetDFUWorker(nullptr);
    // The record goes last, after every thread that reads it has been joined.
    record_.reset();
}

// ---- the client's side ----

int CDFU::DoRepositoryRefresh()
{
    // Without a started enumerator no stamp is taken and nothing is signaled; 0 is returned either
    // way.
    if (!Enumerator().IsStarted())
        return 0;
    // Stamped with the update count as it is now (the latest stamp stays):
    // its pass is made only when no update began since.
    const uint64_t now = updates_.load();
    uint64_t stamp = refreshAsked_.load();
    // Only ever raises refreshAsked_ to the current count; if another caller stored a larger one,
    // the loop stops and that value stays. updates_ rises by two per update, so a stamp of 6 is
    // passed on only while updates_ is still 6.
    while (stamp < now && !refreshAsked_.compare_exchange_weak(stamp, now)) {}
    SetEvent(DFU_EVENT_REPOSITORY_REFRESH);
    return 0;
}

void CDFU::SetEvent(DFUWorkerEvent id)
{
    // An id missing from events_ is ignored.
    if (const SharedEvent event = EventOf(id))
        neosmart::SetEvent(event.get());
}

void CDFU::ResetEvent(DFUWorkerEvent id)
{
    if (const SharedEvent event = EventOf(id))
        neosmart::ResetEvent(event.get());
}

SharedEvent CDFU::EventOf(DFUWorkerEvent id)
{
    // The shared pointer keeps the event alive after the lock is dropped, even if
    // AddToSupportedEvents replaces or erases it meanwhile.
    std::lock_guard<std::mutex> lock(eventMutex_);
    const auto it = events_.find(id);
    return it != events_.end() ? it->second : SharedEvent();
}

DJ_STATUS CDFU::DoDFU(uint64_t handle, DFUOperations operation, int silent, const char* firmware, const char* signature)
{
    // The 0-to-1 swap admits one caller; each early return below puts busy_ back to 0, otherwise
    // DFUThread clears it at the update's end.
    if (busy_.exchange(1) != 0)
        return DJ_DFU_IN_PROGRESS;
    // Path lengths are checked before the record or any event changes.
    if ((firmware && std::strlen(firmware) > kMaxPathLength) ||
        (signature && std::strlen(signature) > kMaxPathLength)) {
        busy_ = 0;
        return DJ_INVALID_PARAM;
    }
    auto record = std::make_unique<SDFUData>();
    if (firmware)
        record->firmwarePath = firmware;
    if (signature)
        record->signaturePath = signature;
    record->Op = operation;
    record->handle = handle;
    record->silent = uint32_t(silent);
    record->hasSignature = signature ? 1 : 0;
    // record_ is replaced even when the handle is unknown, before the result is looked at.
    const bool known = Enumerator().GetDeviceInfo(handle, &record->snapshot) != 0;
    record_ = std::move(record);
    if (!known) {
        busy_ = 0;
        return DJ_INVALID_HANDLE;
    }
    // Events left signaled by a previous update would wake the new engine's waits at once, so they
    // are cleared before the thread starts.
    for (DFUWorkerEvent id : {DFU_EVENT_CLIENT_ACTION, DFU_EVENT_CANCEL, DFU_EVENT_UPDATE_MODE_DEVICE,
                              DFU_EVENT_BOOTLOADER_ARRIVED, DFU_EVENT_DEVICE_BACK})
        ResetEvent(id);
    // The last update's thread may still be telling its end (the caller may
    // be that thread, inside its callback): the new thread joins it first.
    std::lock_guard<std::mutex> lock(workerMutex_);
    previous_ = std::move(worker_);
    try {
        worker_ = std::thread(&CDFU::DFUThread, this);
    } catch (const std::system_error&) {
        // On failure the older thread goes back into worker_, so the destructor or the next DoDFU
        // still joins it.
        worker_ = std::move(previous_);
        busy_ = 0;
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}

DJ_DFUEND CDFU::LastEnd()
{
    std::lock_guard<std::mutex> lock(endMutex_);
    return lastEnd_;
}

std::string CDFU::GetDFUPath()
{
    std::lock_guard<std::mutex> lock(pathMutex_);
    return path_;
}

bool CDFU::SetDFUPath(const char* path)
{
    // Bounded like the paths in DoDFU; null or too long leaves the stored path unchanged.
    if (path == nullptr || std::strlen(path) > kMaxPathLength)
        return false;
    std::lock_guard<std::mutex> lock(pathMutex_);
    path_ = path;
    return true;
}

// ---- the engines' side ----

CDevice* CDFU::GetDevice(uint64_t handle) { return Enumerator().GetDevice(handle); }

void CDFU::ReleaseDevice(CDevice* device) { Enumerator().ReleaseDevice(device); }

bool CDFU::GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info)
{
    return Enumerator().GetDeviceInfo(handle, info) != 0;
}

// Waits for any one of the ids: returns its index within ids, kTimedOut on timeout or wait error,
// kNoSuchEvent for an empty list or a missing id. Example: {DFU_EVENT_DEVICE_BACK, DFU_EVENT_QUIT}
// with only quit set returns 1.
uint32_t CDFU::CheckOnEvents(uint32_t timeoutMs, std::initializer_list<uint32_t> ids)
{
    std::vector<SharedEvent> held;  // alive through the wait
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        for (uint32_t id : ids) {
            const auto it = events_.find(id);
            // One missing id fails the whole wait, so a returned index always matches the position
            // in ids.
            if (it == events_.end() || !it->second)
                return kNoSuchEvent;
            held.push_back(it->second);
        }
    }
    if (held.empty())
        return kNoSuchEvent;
    std::vector<neosmart::neosmart_event_t> events;
    for (const SharedEvent& event : held)
        events.push_back(event.get());
    // kWaitForever maps to the library's infinite wait; a timeout of 0 only polls.
    const uint64_t limit = timeoutMs == kWaitForever ? neosmart::WAIT_INFINITE : timeoutMs;
    int index = -1;
    if (neosmart::WaitForMultipleEvents(events.data(), int(events.size()), false, limit, index) != 0 || index < 0)
        return kTimedOut;
    return uint32_t(index);
}

void CDFU::Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter)
{
    Singleton<CClient>::Instance().Signal(event, handle, parameter);
}

uint64_t CDFU::GetBootloaderHandle() { return Enumerator().GetBootloaderHandle(); }

void CDFU::SetSupportedEvents(std::initializer_list<uint32_t> ids)
{
    std::lock_guard<std::mutex> lock(eventMutex_);
    events_.clear();
    for (uint32_t id : ids)
        events_[id] = MakeSharedEvent(false);
}

// A null event removes the id, after which CheckOnEvents on it returns kNoSuchEvent.
void CDFU::AddToSupportedEvents(uint32_t id, SharedEvent event)
{
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (event)
        events_[id] = std::move(event);
    else
        events_.erase(id);
}

// ---- the worker thread ----

void CDFU::DFUThread()
{
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        previous = std::move(previous_);
    }
    if (previous.joinable())
        previous.join();
    // Operations past ResetToOldestDFU end here with no status, no end signal and no count change;
    // only busy_ is released.
    const DFUOperations op = record_->Op;
    if (op > ResetToOldestDFU) {
        busy_ = 0;
        return;
    }
    {
        // A status pass under way ends before this update sets any status.
        std::lock_guard<std::mutex> pass(passMutex_);
        // First of two increments per update: a refresh stamped before it no longer matches
        // updates_, so the status thread drops it.
        ++updates_;
    }
    // Stays DJ_NOT_SUPPORTED only for an operation that matches no case.
    DJ_STATUS result = DJ_NOT_SUPPORTED;
    switch (op) {
        case WirelessDFU:
            result = PrepareWirelessDFU();
            break;
        case ReceiverDFU:
            result = PrepareReceiverDFU();
            break;
        case ReceiverRecovery:
            result = PrepareReceiverRecovery();
            break;
        case PairedRecovery:
            result = PreparePairedRecovery();
            break;
        case UnpairedRecovery:
            result = PrepareUnpairedRecovery();
            break;
        case ForcedWirelessDFU:
            result = PrepareForcedWirelessDFU();
            break;
        case ForcedReceiverDFU:
            result = PrepareForcedReceiverDFU();
            break;
        case ResetToOldestDFU:
            result = PrepareResetToOldestDFU();
            break;
    }
    // The engine runs only after a successful Prepare; Complete runs either way, so final statuses
    // and held-back removals are settled even when Prepare failed.
    if (result == DJ_SUCCESS)
        result = RunEngine();
    // Clears the pending log text that RunEngine set from the record.
    DJLogger::Instance().PendingDFULog(nullptr);
    const Ending ending = Complete(op, result);
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        lastEnd_ = DJ_DFUEND{};
        lastEnd_.handle = record_->handle;
        lastEnd_.status = uint32_t(ending.status);
        lastEnd_.result = uint32_t(result);
        // The refusal flag is reported only with a failed result.
        lastEnd_.imageRefused = result != DJ_SUCCESS && record_->imageRefused ? 1 : 0;
    }
    // Free before the end is told: a client may ask for the next update on
    // that news, from any thread, also while its callback waits for that
    // thread. The record belongs to that next update from here on, whose
    // thread waits until this one has done the rest.
    ++updates_;  // a refresh asked for before this end leaves the final status as it is
    busy_ = 0;
    // Told even when the device's removal has reached the client already (it
    // went, or was going, when the update was asked for): the client waits
    // for this end.
    Singleton<CClient>::Instance().SignalUpdateEnd(ending.handle, ending.status);
    // The removal the enumerator held back during the update is passed on only after the end was
    // told.
    if (ending.heldBackRemoval != 0)
        Signal(DJ_EVENT_DEVICE_REMOVAL, ending.heldBackRemoval, 0);
    // The device an unpaired recovery left in update mode is dropped from the enumerator last.
    if (ending.updateModeDevice != 0)
        Enumerator().RemoveDevice(ending.updateModeDevice);
}

// ResetToOldestDFU, like any value outside the cases, reaches CompleteResetDFU.
CDFU::Ending CDFU::Complete(DFUOperations op, DJ_STATUS result)
{
    switch (op) {
        case WirelessDFU:
            return CompleteWirelessDFU(result);
        case ReceiverDFU:
            return CompleteReceiverDFU(result);
        case ReceiverRecovery:
            return CompleteReceiverRecovery(result);
        case PairedRecovery:
            return CompletePairedRecovery(result);
        case UnpairedRecovery:
            return CompleteUnpairedRecovery(result);
        case ForcedWirelessDFU:
            return CompleteForcedWirelessDFU(result);
        case ForcedReceiverDFU:
            return CompleteForcedReceiverDFU(result);
        case ResetToOldestDFU:
            break;
    }
    return CompleteResetDFU(result);
}

DJ_STATUS CDFU::RunEngine()
{
    // Order: build the image, hand it to the engine, initialize, execute, watch for the return,
    // uninitialize. A failure from initialize, execute or uninitialize goes to the engine's
    // recovery procedure, whose result replaces it; a clean run of a host-to-receiver engine waits
    // for the device to come back.
    SDFUData& record = *record_;
    // No engine (Prepare failed before making one) gives DJ_INVALID_HANDLE.
    if (!record.engine)
        return DJ_INVALID_HANDLE;
    // The files on the road of the client's file check: read once into one
    // image, parsed once by the engine's rules; the engine writes what was
    // parsed. An update lets an image for the simulated devices pass (the
    // client's check refuses it).
    DJ_FILECHECK check{};
    check.acceptTestImage = 1;
    ReceiverImage image;
    DJ_STATUS result = MakeReceiverImage(record.firmware, record.hasSignature ? &record.signature : nullptr,
                                         record.engine->LineRules(), check, image);
    if (result != DJ_SUCCESS)
        return result;
    // Shared so the record's log text and the engine read the same parsed image.
    record.image = std::make_shared<const ReceiverImage>(std::move(image));
    DJLogger::Instance().PendingDFULog(record.ToString().c_str());
    result = record.engine->SetImage(record.image);
    if (result != DJ_SUCCESS)
        return result;
    result = record.engine->InitializeDFU();
    if (result == DJ_SUCCESS)
        result = record.engine->ExecuteDFU();
    // A receiver's bootloader is left now: what comes back tells whether it took the image.
    const bool watch = result == DJ_SUCCESS && dynamic_cast<DFUHostToReceiver*>(record.engine.get()) != nullptr;
    if (watch)
        WatchForReturn(*record.engine);
    // A refusal of the image's end (the transfer answered as taken before it).
    record.imageRefused = result != DJ_SUCCESS && record.engine->TransferEnd() == DFUProtocol::Transfer::Refused;
    if (result == DJ_SUCCESS)
        result = record.engine->UninitializeDFU();
    if (result != DJ_SUCCESS)
        result = record.engine->ExecuteRecoveryProcedure(result);
    else if (watch)
        result = AwaitReturn();
    // Stopped on every path that reaches here, also when watching never began.
    Enumerator().StopWatchingForReturn();
    return result;
}

void CDFU::WatchForReturn(const DFUProtocol& engine)
{
    _DJ_DEVICEINFO bootloader;
    // Zeroed so an unknown parent handle leaves ProductID 0.
    std::memset(&bootloader, 0, sizeof bootloader);
    GetDeviceInfo(engine.parentHandle, &bootloader);
    // The receiver's product id is passed only when the updated device is a receiver; otherwise 0.
    const uint16_t receiver =
        record_->snapshot.DevType == DJ_DEVICETYPE_RECEIVER ? record_->snapshot.ProductID : uint16_t(0);
    Enumerator().WatchForReturn(receiver, bootloader.ProductID);
}

DJ_STATUS CDFU::AwaitReturn()
{
    const uint32_t woke =
        CheckOnEvents(GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS, {DFU_EVENT_DEVICE_BACK, DFU_EVENT_QUIT});
    // Index 0 is DEVICE_BACK; quit (1) and timeout give no device.
    const uint64_t back = woke == 0 ? Enumerator().GetReturnedDevice() : 0;
    _DJ_DEVICEINFO info;
    if (back == 0 || !GetDeviceInfo(back, &info)) {
        // The bootloader still there after the whole wait was never left (its
        // link failed on the leave command): the receiver does not run the image.
        const uint64_t left = record_->engine->parentHandle;
        if (woke == kTimedOut && left != 0 && GetDeviceInfo(left, &info) &&
            info.DevType == DJ_DEVICETYPE_HID_BOOTLOADER) {
            EngineLog("The bootloader is still there: it was not left");
            record_->bootloaderBack = left;
            return DJ_GENERIC_DFU_ERROR;
        }
        EngineLog("Nothing came back after the bootloader was left");
        // No return before quit or timeout, and no bootloader left in place, counts as success.
        return DJ_SUCCESS;
    }
    if (info.DevType == DJ_DEVICETYPE_HID_BOOTLOADER) {
        // Left after a transfer it answered as taken whole, it refused to
        // run the image; after one whose end was not confirmed, it may
        // never have had the whole image.
        EngineLog("The bootloader came back: it did not take the image");
        record_->bootloaderBack = back;
        // Refused only when the engine saw the transfer's end taken; an unconfirmed end gives a
        // plain failure.
        record_->imageRefused = record_->engine->TransferEnd() == DFUProtocol::Transfer::Taken;
        return DJ_GENERIC_DFU_ERROR;
    }
    EngineLog("The receiver came back with %.80s", info.FW);
    return DJ_SUCCESS;
}

// ---- Prepare steps ----

void CDFU::Initiated(CDevice& device)
{
    Signal(DJ_EVENT_DFU_STATUS_CHANGED, device.GetHandle(), DJ_DFU_INITIATED);
    // INITIATED also makes CheckDFUAvailability skip the device until a Complete step sets its
    // final status.
    device.SetDFUStatus(DJ_DFU_INITIATED);
}

DJ_STATUS CDFU::MakeEngine(CDevice& device)
{
    record_->engine = DFUFactory::GetDFUProtocol(this, device.GetHandle(), 0);
    // A device the factory has no engine for gives DJ_NOT_SUPPORTED.
    return record_->engine ? DJ_SUCCESS : DJ_NOT_SUPPORTED;
}

void CDFU::ApplySilent()
{
    // Sets flags to exactly 1 for a silent request; PairedWiring reads the value 2 of the same
    // field.
    if (record_->silent)
        record_->engine->flags = 1;
}

void CDFU::PairedWiring(CDevice& device)
{
    DFUProtocol& engine = *record_->engine;
    const uint64_t parent = record_->snapshot.Parent;
    // Without a parent in the snapshot, or with a device handle of 0, the engine keeps the handles
    // the factory gave it.
    if (parent == 0 || device.GetHandle() == 0)
        return;
    engine.deviceHandle = device.GetHandle();
    engine.parentHandle = parent;
    // With flag value 2 the engine addresses the parent rather than the device.
    engine.targetHandle = (engine.flags & 2) ? parent : device.GetHandle();
}

void CDFU::ReceiverWiring(CDevice& device)
{
    DFUProtocol& engine = *record_->engine;
    // A receiver is its own device and target, with no parent.
    engine.deviceHandle = engine.targetHandle = device.GetHandle();
    engine.parentHandle = 0;
}

void CDFU::LinkEvents(CDevice& device)
{
    // Only wireless devices have link events; for others these ids stay absent and waits on them
    // return kNoSuchEvent.
    if (auto* wireless = dynamic_cast<CWirelessDevice*>(&device)) {
        AddToSupportedEvents(DFU_EVENT_DEVICE_CONNECTED, wireless->GetConnectedEvent());
        AddToSupportedEvents(DFU_EVENT_LINK_LOST, wireless->GetLinkLostEvent());
    }
}

DJ_STATUS CDFU::UpgradeCheck(const FirmwareVersion& version, uint32_t type)
{
    // On success the repository fills record_->firmware with the package to install; type is 0 for
    // ordinary updates and recoveries, 2 for a reset to the oldest firmware.
    return DFUFactory::GetFirmwareRepository()->IsFirmwareUpgradeAvailable(version, &record_->firmware, type)
               ? DJ_SUCCESS
               : DJ_NO_FW_UPDATE;
}

DJ_STATUS CDFU::Finish(CDevice& device)
{
    device.SetNextFWVersion(VersionText(record_->firmware).c_str());
    // Re-read so the record's log text shows the device as Prepare left it.
    record_->snapshot = device.GetDeviceInfo();
    device.SetUpdateMode(1);
    return DJ_SUCCESS;
}

void CDFU::HoldTheReceiver(CDevice& device)
{
    // Both settings are undone by CompleteReceiverDFU or CompleteReceiverRecovery, through
    // SetBootloaderWait(0) and EndHeldBackRemoval.
    Enumerator().SetBootloaderWait(device.GetDeviceInfo().ModelID);
    Enumerator().SetSuppressedRemoval(device.GetHandle());
}

DJ_STATUS CDFU::Begin(HeldDevice& device, DJ_STATUS missing, bool linkEvents)
{
    // A missing device returns the caller's code, with no INITIATED status and no engine.
    if (!device)
        return missing;
    Initiated(*device.get());
    if (linkEvents)
        LinkEvents(*device.get());
    return MakeEngine(*device.get());
}

DJ_STATUS CDFU::UpgradeAndFinish(CDevice& device, const FirmwareVersion& version, uint32_t type, bool hold)
{
    // A nonzero status, such as DJ_NO_FW_UPDATE, returns before Finish, so the device never enters
    // update mode.
    if (const DJ_STATUS r = UpgradeCheck(version, type))
        return r;
    Finish(device);
    if (hold)
        HoldTheReceiver(device);
    return DJ_SUCCESS;
}

DJ_STATUS CDFU::PrepareWirelessDFU()
{
    HeldDevice device(this, record_->handle);
    if (const DJ_STATUS r = Begin(device, DJ_DEVICE_ERROR, false))
        return r;
    ApplySilent();
    if (auto* wireless = dynamic_cast<CWirelessDevice*>(device.get()))
        AddToSupportedEvents(DFU_EVENT_DEVICE_CONNECTED, wireless->GetConnectedEvent());
    PairedWiring(*device.get());
    if (record_->snapshot.RadioStatus != 0)
        return DJ_DEVICE_ERROR;
    const FirmwareVersion version = device->GetFirmwareVersion();
    // Major 0 means no version could be read.
    if (version.major == 0)
        return DJ_RESOURCE_ERROR;
    // The pause ends early when quit is set.
    Pause(GetDFUSettings().versionPauseMs);
    return UpgradeAndFinish(*device.get(), version, 0, false);
}

DJ_STATUS CDFU::PrepareReceiverDFU()
{
    HeldDevice device(this, record_->handle);
    if (const DJ_STATUS r = Begin(device, DJ_INVALID_HANDLE, false))
        return r;
    ReceiverWiring(*device.get());
    const FirmwareVersion version = device->GetFirmwareVersion();
    if (version.major == 0)
        return DJ_RESOURCE_ERROR;
    // The version read is stored back on the device before the repository check.
    device->SetFirmwareVersion(version);
    return UpgradeAndFinish(*device.get(), version, 0, true);
}

DJ_STATUS CDFU::PrepareReceiverRecovery()
{
    HeldDevice device(this, record_->handle);
    if (const DJ_STATUS r = Begin(device, DJ_INVALID_HANDLE, false))
        return r;
    DFUProtocol& engine = *record_->engine;
    engine.parentHandle = device->GetHandle();
    // Only when the factory left no device handle does the target become the device itself.
    if (engine.deviceHandle == 0)
        engine.targetHandle = device->GetHandle();
    FirmwareVersion version = UnknownVersion();
    uint64_t found = 0;
    engine.ReadDUDInfos(&version, &found);
    // Without a version there is no firmware to choose, and none is read.
    if (version.major == 0)
        return DJ_RESOURCE_ERROR;
    device->SetFirmwareVersion(version);
    // Only prefix and major go to the repository check; the full version is already on the device.
    version.minor = 0;
    version.build = 0;
    return UpgradeAndFinish(*device.get(), version, 0, true);
}

DJ_STATUS CDFU::PreparePairedRecovery()
{
    HeldDevice device(this, record_->handle);
    if (const DJ_STATUS r = Begin(device, DJ_DEVICE_ERROR, true))
        return r;
    ApplySilent();
    PairedWiring(*device.get());
    FirmwareVersion version = UnknownVersion();
    uint64_t found = 0;
    // Unlike the receiver recovery, a failed read stops this update with its own code.
    if (const DJ_STATUS r = record_->engine->ReadDUDInfos(&version, &found))
        return r;
    Pause(GetDFUSettings().recoveryPauseMs);
    device->SetFirmwareVersion(version);
    version.minor = 0;
    version.build = 0;
    return UpgradeAndFinish(*device.get(), version, 0, false);
}

DJ_STATUS CDFU::PrepareUnpairedRecovery()
{
    HeldDevice receiver(this, record_->handle);
    if (!receiver)
        return DJ_DEVICE_ERROR;
    Signal(DJ_EVENT_DFU_STATUS_CHANGED, receiver->GetHandle(), DJ_DFU_INITIATED);
    // Each candidate engine is tried in turn; the first whose ReadDUDInfos succeeds is kept, the
    // rest are destroyed by the clear below.
    std::vector<std::unique_ptr<DFUProtocol>> candidates;
    DFUFactory::GetHostProtocols(this, receiver->GetHandle(), candidates);
    if (candidates.empty())
        return DJ_NOT_SUPPORTED;
    FirmwareVersion version = UnknownVersion();
    uint64_t found = 0;
    for (auto& candidate : candidates) {
        if (!candidate)
            continue;
        // Value 2 is the flag PairedWiring reads to aim at the parent; here the parent is the
        // receiver.
        candidate->flags |= 2;
        candidate->parentHandle = receiver->GetHandle();
        if (candidate->ReadDUDInfos(&version, &found) == DJ_SUCCESS) {
            record_->engine = std::move(candidate);
            break;
        }
    }
    candidates.clear();
    // found is the handle of the device to recover; 0 means no candidate reported one.
    if (!record_->engine || found == 0)
        return DJ_DEVICE_ERROR;
    HeldDevice device(this, found);
    if (!device)
        return DJ_INVALID_HANDLE;
    Pause(GetDFUSettings().recoveryPauseMs);
    device->SetFirmwareVersion(version);
    // The recovered device gets INITIATED, while the client's signal above went out for the
    // receiver handle.
    device->SetDFUStatus(DJ_DFU_INITIATED);
    DFUProtocol& engine = *record_->engine;
    if (found != 0 && receiver->GetHandle() != 0) {
        engine.deviceHandle = found;
        engine.parentHandle = receiver->GetHandle();
        engine.targetHandle = receiver->GetHandle();
    }
    if (record_->silent)
        engine.flags |= 1;
    LinkEvents(*device.get());
    version.minor = 0;
    version.build = 0;
    // No Finish here: the snapshot stays the receiver's and nothing is held back.
    if (const DJ_STATUS r = UpgradeCheck(version, 0))
        return r;
    device->SetNextFWVersion(VersionText(record_->firmware).c_str());
    device->SetUpdateMode(1);
    return DJ_SUCCESS;
}

DJ_STATUS CDFU::PrepareForcedWirelessDFU()
{
    HeldDevice device(this, record_->handle);
    if (const DJ_STATUS r = Begin(device, DJ_DEVICE_ERROR, true))
        return r;
    PairedWiring(*device.get());
    ApplySilent();
    // A forced update takes the given path as is, with no repository check.
    record_->firmware.fileName = record_->firmwarePath;
    device->SetUpdateMode(1);
    return DJ_SUCCESS;
}

DJ_STATUS CDFU::PrepareForcedReceiverDFU()
{
    HeldDevice device(this, record_->handle);
    if (const DJ_STATUS r = Begin(device, DJ_INVALID_HANDLE, false))
        return r;
    DFUProtocol& engine = *record_->engine;
    // Started on a bootloader, the bootloader becomes the engine's parent; started on a receiver,
    // receiver wiring plus a wait for a bootloader of its model.
    if (record_->snapshot.DevType == DJ_DEVICETYPE_HID_BOOTLOADER) {
        engine.parentHandle = device->GetHandle();
        if (engine.deviceHandle == 0)
            engine.targetHandle = device->GetHandle();
    } else {
        ReceiverWiring(*device.get());
        Enumerator().SetBootloaderWait(record_->snapshot.ModelID);
    }
    record_->firmware.fileName = record_->firmwarePath;
    device->SetUpdateMode(1);
    if (record_->hasSignature)
        record_->signature.fileName = record_->signaturePath;
    // Held back in both cases; CompleteReceiverDFU releases it.
    Enumerator().SetSuppressedRemoval(device->GetHandle());
    return DJ_SUCCESS;
}

DJ_STATUS CDFU::PrepareResetToOldestDFU()
{
    HeldDevice device(this, record_->handle);
    // The device type decides wiring, link events and whether the receiver is held.
    const bool receiver = record_->snapshot.DevType == DJ_DEVICETYPE_RECEIVER;
    if (const DJ_STATUS r = Begin(device, DJ_INVALID_HANDLE, !receiver))
        return r;
    if (receiver) {
        ReceiverWiring(*device.get());
    } else {
        PairedWiring(*device.get());
        ApplySilent();
    }
    const FirmwareVersion version = device->GetFirmwareVersion();
    if (version.major == 0)
        return DJ_RESOURCE_ERROR;
    // Type 2 asks the repository for the reset check.
    return UpgradeAndFinish(*device.get(), version, 2, receiver);
}

// ---- Complete steps ----

CDFU::Ending CDFU::Conclude(DJ_STATUS result, const DJ_DFUSTATUS (&statuses)[5], uint64_t statusHandle)
{
    // Example: DJ_LOW_BATTERY gives DJ_DFU_AVAILABLE with the wireless table but DJ_DFU_FAILED
    // with the receiver table; any result not listed takes the last entry.
    const DJ_DFUSTATUS status = result == DJ_SUCCESS          ? statuses[0]
                                : result == DJ_NO_FW_UPDATE   ? statuses[1]
                                : result == DJ_LOW_BATTERY    ? statuses[2]
                                : result == DJ_CRITICAL_ERROR ? statuses[3]
                                                              : statuses[4];
    // A status handle of 0 sets nothing here; the client still gets the status through the ending.
    SetFinalStatus(statusHandle, status);
    // A bootloader that came back in place of the receiver holds the failure too.
    SetFinalStatus(record_->bootloaderBack, status);
    // The device's link events belong to this update only.
    AddToSupportedEvents(DFU_EVENT_DEVICE_CONNECTED, nullptr);
    AddToSupportedEvents(DFU_EVENT_LINK_LOST, nullptr);
    Ending ending;
    ending.handle = record_->handle;
    ending.status = status;
    return ending;
}

void CDFU::SetFinalStatus(uint64_t handle, DJ_DFUSTATUS status)
{
    // Handle 0 and a device that is gone are both skipped.
    if (handle == 0)
        return;
    HeldDevice device(this, handle);
    if (device) {
        device->SetDFUStatus(status);
        // Update mode ends together with the final status.
        device->SetUpdateMode(0);
    }
}

uint64_t CDFU::EndHeldBackRemoval(bool send)
{
    CEnumerator& enumerator = Enumerator();
    // The removal is passed on only when one was being held and did arrive; the hold is dropped
    // either way.
    const bool held = enumerator.GetSuppressedRemoval() != 0 && enumerator.RemovalWasSuppressed();
    enumerator.SetSuppressedRemoval(0);
    return send && held ? record_->handle : 0;
}

CDFU::Ending CDFU::CompleteWirelessDFU(DJ_STATUS result)
{
    return Conclude(result, kWirelessStatuses, record_->handle);
}

CDFU::Ending CDFU::CompleteReceiverDFU(DJ_STATUS result)
{
    Enumerator().SetBootloaderWait(0);
    const DFUProtocol* engine = record_->engine.get();
    // Any other result: the device the update was asked for, when it is still
    // there (a refused file, no engine, no bootloader), is no longer INITIATED.
    uint64_t statusHandle = record_->handle;
    // Example: success or no update marks the engine's device, a critical error its parent, and
    // any other result the handle the update was asked for.
    if (result == DJ_SUCCESS || result == DJ_NO_FW_UPDATE)
        statusHandle = engine ? engine->deviceHandle : 0;
    else if (result == DJ_CRITICAL_ERROR)
        statusHandle = engine ? engine->parentHandle : 0;
    Ending ending = Conclude(result, kReceiverStatuses, statusHandle);
    // After DJ_NO_FW_UPDATE a held-back removal is dropped rather than passed on.
    ending.heldBackRemoval = EndHeldBackRemoval(result != DJ_NO_FW_UPDATE);
    return ending;
}

CDFU::Ending CDFU::CompleteReceiverRecovery(DJ_STATUS result)
{
    Enumerator().SetBootloaderWait(0);
    const DFUProtocol* engine = record_->engine.get();
    // No engine gives 0; success marks the engine's device, any failure its parent.
    const uint64_t statusHandle = !engine ? 0 : result == DJ_SUCCESS ? engine->deviceHandle : engine->parentHandle;
    Ending ending = Conclude(result, kRecoveryStatuses, statusHandle);
    // Only a successful recovery passes a held-back removal on.
    ending.heldBackRemoval = EndHeldBackRemoval(result == DJ_SUCCESS);
    return ending;
}

CDFU::Ending CDFU::CompletePairedRecovery(DJ_STATUS result)
{
    return Conclude(result, kPairedRecoveryStatuses, record_->handle);
}

CDFU::Ending CDFU::CompleteUnpairedRecovery(DJ_STATUS result)
{
    // No device handle takes the table's status here; bootloaderBack and the ending still do.
    Ending ending = Conclude(result, kPairedRecoveryStatuses, 0);
    HeldDevice receiver(this, record_->handle);
    if (auto* r = dynamic_cast<CReceiver*>(receiver.get()))
        ending.updateModeDevice = r->GetUpdateModeHandle();
    return ending;
}

CDFU::Ending CDFU::CompleteForcedWirelessDFU(DJ_STATUS result) { return CompleteWirelessDFU(result); }

CDFU::Ending CDFU::CompleteForcedReceiverDFU(DJ_STATUS result) { return CompleteReceiverDFU(result); }

CDFU::Ending CDFU::CompleteResetDFU(DJ_STATUS result)
{
    // A reset completes as the matching ordinary update for its device type.
    return record_->snapshot.DevType == DJ_DEVICETYPE_RECEIVER ? CompleteReceiverDFU(result)
                                                               : CompleteWirelessDFU(result);
}

// ---- the status thread ----

void CDFU::Pause(uint32_t ms)
{
    // Zero skips the wait; otherwise the wait ends early when quit is set.
    if (ms != 0)
        CheckOnEvents(ms, {DFU_EVENT_QUIT});
}

void CDFU::DFUStatusThread()
{
    statusRunning_ = 1;
    for (;;) {
        // Index 1 is DFU_EVENT_QUIT; a refresh wake is index 0.
        const uint32_t woke = CheckOnEvents(kWaitForever, {DFU_EVENT_REPOSITORY_REFRESH, DFU_EVENT_QUIT});
        if (woke != 1)
            Pause(GetDFUSettings().statusPauseMs);
        // The 0 timeout only polls: index 0 means quit is set.
        if (woke == 1 || CheckOnEvents(0, {DFU_EVENT_QUIT}) == 0)
            break;
        // An update begins only once this pass has ended.
        std::lock_guard<std::mutex> pass(passMutex_);
        // While an update runs, or when its refresh was asked for before an
        // update that began since, the wake is dropped.
        if (busy_.load() || refreshAsked_.load() != updates_.load())
            continue;
        // Handle 0 checks every device the enumerator holds.
        CheckDFUAvailability(0);
        // A refresh asked for during the pass is taken by it.
        ResetEvent(DFU_EVENT_REPOSITORY_REFRESH);
    }
    statusRunning_ = 0;
}

int CDFU::CheckDFUAvailability(uint64_t handle)
{
    std::vector<uint64_t> handles;
    if (handle == 0)
        Enumerator().GetAllDeviceHandles(handles);
    else
        handles.push_back(handle);
    for (uint64_t h : handles) {
        HeldDevice device(this, h);
        // A device that is gone counts as INITIATED and is skipped like one under update.
        const uint32_t old = device ? device->GetDFUStatus() : uint32_t(DJ_DFU_INITIATED);
        if (old == DJ_DFU_INITIATED)
            continue;
        const DJ_DFUSTATUS status = IsDeviceUpdateable(h);
        // An update that began meanwhile has set its own status: that one stays.
        if (uint32_t(status) != old && device->ChangeDFUStatus(old, status))
            Signal(DJ_EVENT_DFU_STATUS_CHANGED, h, status);
    }
    // Always 0; changes reach the client only through the signals above.
    return 0;
}

DJ_DFUSTATUS CDFU::IsDeviceUpdateable(uint64_t handle)
{
    FirmwareRepository* repository = DFUFactory::GetFirmwareRepository();
    HeldDevice device(this, handle);
    if (!repository || !device)
        return DJ_DFU_UNKNOWN;
    const FirmwareVersion version = device->GetFirmwareVersion();
    // Without a readable version the current status comes back, so CheckDFUAvailability changes
    // nothing.
    if (version.major == 0)
        return DJ_DFUSTATUS(device->GetDFUStatus());
    SFirmware package;
    // Copies the NUL too, so the prefix is a C string before the repository fills the package.
    std::memcpy(package.prefix, "UNK", 4);
    if (repository->IsFirmwareUpgradeAvailable(version, &package, 0)) {
        // The next version shown is the package's when one is newer, otherwise the device's own.
        device->SetNextFWVersion(VersionText(package).c_str());
        return DJ_DFU_AVAILABLE;
    }
    device->SetNextFWVersion(VersionText(version).c_str());
    return DJ_DFU_UPTODATE;
}
