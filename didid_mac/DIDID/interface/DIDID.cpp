// The DJ_ functions.
#include "DIDID.h"

#include "CClient.h"
#include "CDFU.h"
#include "CDevice.h"
#include "CEnumerator.h"
#include "DFUFactory.h"
#include "DFUSettings.h"
#include "DFUWorker.h"
#include "DJLogger.h"
#include "DJTexts.h"
#include "FirmwareFiles.h"
#include "FirmwareRepository.h"
#include "FirmwareVersion.h"
#include "Singleton.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The number of seconds DJ_MoveDevice passes to DJ_OpenReceiver once the device has been
// disconnected.
constexpr uint32_t kMoveLockSeconds = 30;

static_assert(kDevInfoTextMax == DJ_DEVINFO_STRING_MAX, "device record text");

// Initialize and Deinitialize one at a time.
std::mutex& LifecycleMutex()
{
    // The function-local static is built on first use, and that construction is thread-safe, so
    // the lock exists before any DJ_ call takes it.
    static std::mutex mutex;
    return mutex;
}

CEnumerator& Enumerator() { return Singleton<CEnumerator>::Instance(); }

// Builds a fixed record for DJ_DEFAULT_RECEIVER_HANDLE without asking the enumerator. Zeroing
// first leaves every field not set below at zero, including the unused bytes of Name. snprintf
// cuts the name to fit Name and always terminates it.
_DJ_DEVICEINFO DefaultReceiverRecord()
{
    _DJ_DEVICEINFO record;
    std::memset(&record, 0, sizeof record);
    record.DevType = DJ_DEVICETYPE_RECEIVER;
    record.Parent = DJ_DEFAULT_RECEIVER_HANDLE;
    record.RadioType = DJ_WIRELESS_AMBREL;
    std::snprintf(record.Name, sizeof record.Name, "%s", "Generic Receiver");
    record.RadioStatus = 3;
    record.Flags = 6;
    record.DFUStatus = DJ_DFU_UPTODATE;
    record.Battery = 1;
    return record;
}

// The default idle worker never reports busy, so device calls are refused only while an installed
// worker reports an update running.
bool Busy() { return GetDFUWorker().IsBusy(); }

// What choosing a device's engine and checking its files need of a host: the
// device records. It reaches no device and raises no event.
class RecordsOnlyHost : public IDFUEngineHost {
public:
    CDevice* GetDevice(uint64_t) override { return nullptr; }
    void ReleaseDevice(CDevice*) override {}
    bool GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info) override
    {
        // A null record pointer fails before the enumerator is asked.
        return info != nullptr && Enumerator().GetDeviceInfo(handle, info);
    }
    uint32_t CheckOnEvents(uint32_t, std::initializer_list<uint32_t>) override { return kNoSuchEvent; }
    void Signal(DJ_EVENTTYPE, uint64_t, uint64_t) override {}
    uint64_t GetBootloaderHandle() override { return 0; }
};

}  // namespace

extern "C" {

DJ_STATUS DJ_Initialize(DJ_CALLBACK callback, void* context, const char*)
{
    // Deliver holds the client's non-recursive mutex while the callback runs, and Start and Stop
    // take that same mutex. A call from inside the callback would therefore block its own thread,
    // so it is refused instead.
    if (CClient::InsideCallback())
        return DJ_NOT_SUPPORTED;
    std::lock_guard<std::mutex> lock(LifecycleMutex());
    CEnumerator& enumerator = Enumerator();
    CClient& client = Singleton<CClient>::Instance();
    const bool running = enumerator.IsRunning();
    // A second Initialize while the enumerator runs only replaces the callback and context, and it
    // succeeds without restarting anything.
    client.Start(callback, context);
    if (running)
        return DJ_SUCCESS;
    // The update worker, unless another one was installed.
    if (!IsDFUWorkerInstalled())
        Singleton<CDFU>::Instance();
    // If the enumerator fails to start, the callback is cleared again, so no event reaches a
    // client whose Initialize failed.
    if (!enumerator.Start()) {
        client.Stop();
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}

DJ_STATUS DJ_Deinitialize(void)
{
    if (CClient::InsideCallback())
        return DJ_NOT_SUPPORTED;
    std::lock_guard<std::mutex> lock(LifecycleMutex());
    // The client is stopped first, so removals raised while the enumerator tears devices down
    // reach no one. Stop also waits for a running callback, because it takes the mutex that
    // Deliver holds.
    Singleton<CClient>::Instance().Stop();
    // A running update ends at its next step once its devices are gone; the
    // worker is joined after the enumerator has stopped them.
    if (auto* worker = dynamic_cast<CDFU*>(&GetDFUWorker()))
        worker->SetEvent(DFU_EVENT_QUIT);
    Enumerator().Stop();
    Singleton<CDFU>::Destroy();
    return DJ_SUCCESS;
}

DJ_STATUS DJ_GetDIDIDVersion(uint32_t* major, uint32_t* minor, uint32_t* build)
{
    return major && minor && build ? DJ_SUCCESS : DJ_INVALID_PARAM;
}

DJ_STATUS DJ_GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info)
{
    if (!info)
        return DJ_INVALID_PARAM;
    // The default handle is answered from the fixed record, even when the enumerator is not
    // running.
    if (handle == DJ_DEFAULT_RECEIVER_HANDLE) {
        *info = DefaultReceiverRecord();
        return DJ_SUCCESS;
    }
    return Enumerator().GetDeviceInfo(handle, info) ? DJ_SUCCESS : DJ_DEVICE_ERROR;
}

DJ_STATUS DJ_DisconnectDevice(uint64_t handle)
{
    if (Busy())
        return DJ_DFU_IN_PROGRESS;
    HeldDevice device(&Enumerator(), handle);
    // An empty HeldDevice is reported as an invalid handle.
    if (!device)
        return DJ_INVALID_HANDLE;
    return device->Unpair();
}

DJ_STATUS DJ_MoveDevice(uint64_t device, uint64_t receiver)
{
    if (Busy())
        return DJ_DFU_IN_PROGRESS;
    // DJ_DisconnectDevice checks Busy again itself. Any failure it returns, such as an invalid
    // handle or a failed Unpair, is passed back, and the receiver is not opened.
    const DJ_STATUS disconnected = DJ_DisconnectDevice(device);
    if (disconnected != DJ_SUCCESS)
        return disconnected;
    // A successful move ends with the target receiver opened for kMoveLockSeconds, which is 30
    // seconds.
    return DJ_OpenReceiver(receiver, kMoveLockSeconds);
}

DJ_STATUS DJ_OpenReceiver(uint64_t handle, uint32_t seconds)
{
    if (Busy())
        return DJ_DFU_IN_PROGRESS;
    HeldDevice device(&Enumerator(), handle);
    if (!device)
        return DJ_INVALID_HANDLE;
    return device->Open(seconds);
}

DJ_STATUS DJ_ScanActivity(uint32_t interval)
{
    // A zero interval is accepted even while an update runs; any other interval is refused then.
    if (interval != 0 && Busy())
        return DJ_DFU_IN_PROGRESS;
    // Inside the callback an activity thread may be waiting to deliver its
    // event: it is not waited for.
    return DJ_STATUS(Enumerator().ScanActivity(interval, !CClient::InsideCallback()));
}

DJ_STATUS DJ_DFUAction(uint64_t handle, uint32_t action, int silent)
{
    // Actions 4 and 5 never look at the handle. Action 5 sets the repository's upgrade type to 1
    // and action 4 sets it to 2; both then ask the worker for a repository refresh.
    if (action == 5 || action == 4) {
        FirmwareRepository::g_UpgradeType = action == 5 ? 1 : 2;
        GetDFUWorker().DoRepositoryRefresh();
        return DJ_SUCCESS;
    }
    _DJ_DEVICEINFO info;
    if (DJ_GetDeviceInfo(handle, &info) != DJ_SUCCESS)
        return DJ_INVALID_HANDLE;
    // The handle must name a known device even for actions 1 and 2, whose worker events do not
    // carry the handle.
    if (action > 3)
        return DJ_NOT_SUPPORTED;
    IDFUWorker& worker = GetDFUWorker();
    switch (action) {
        case 1:
            worker.SetEvent(DFU_EVENT_CLIENT_ACTION);
            return DJ_SUCCESS;
        case 2:
            worker.SetEvent(DFU_EVENT_CANCEL);
            return DJ_SUCCESS;
        // Action 0 and action 3 fall through to start an operation on the device.
        default:
            break;
    }
    // A record of unknown type gets neither an update nor a recovery.
    if (info.DevType == kDevTypeUnknown)
        return DJ_NOT_SUPPORTED;
    DFUOperations operation;
    // Action 0 picks by device type: a receiver gets ReceiverDFU, a HID bootloader gets
    // ReceiverRecovery, and any other type gets WirelessDFU. Action 3 gives UnpairedRecovery for a
    // receiver and PairedRecovery for every other type, bootloaders included.
    if (action == 0)
        operation = info.DevType == DJ_DEVICETYPE_RECEIVER         ? ReceiverDFU
                    : info.DevType == DJ_DEVICETYPE_HID_BOOTLOADER ? ReceiverRecovery
                                                                   : WirelessDFU;
    else
        operation = info.DevType == DJ_DEVICETYPE_RECEIVER ? UnpairedRecovery : PairedRecovery;
    return worker.DoDFU(handle, operation, silent, nullptr, nullptr);
}

DJ_STATUS DJ_SetLeastReplyTime(uint32_t ms)
{
    // Any value, zero included, is passed on and reported as success.
    SetLeastReplyTime(ms);
    return DJ_SUCCESS;
}

DJ_STATUS DJ_GetDFUEnd(DJ_DFUEND* end)
{
    if (!end)
        return DJ_INVALID_PARAM;
    *end = GetDFUWorker().LastEnd();
    return DJ_SUCCESS;
}

DJ_STATUS DJ_GetEngineLog(char* buffer, uint32_t* size, uint16_t* percentage)
{
    // On entry *size is the buffer's capacity; on success it becomes the count of bytes filled. A
    // null percentage is replaced by a local whose value is then dropped.
    if (!buffer || !size || *size == 0)
        return DJ_INVALID_PARAM;
    uint16_t share = 0;
    if (!DJLogger::Instance().GetOfficialLogLines(buffer, size, percentage ? percentage : &share))
        return DJ_NOT_SUPPORTED;
    return DJ_SUCCESS;
}

DJ_STATUS DJ_ForceDFU(uint64_t handle, int silent, int forceOldest, const char* firmware, int forceCrash,
                      const char* signature)
{
    // No Busy check is made here; the result of DoDFU is returned as it stands.
    _DJ_DEVICEINFO info;
    if (DJ_GetDeviceInfo(handle, &info) != DJ_SUCCESS)
        return DJ_INVALID_HANDLE;
    IDFUWorker& worker = GetDFUWorker();
    // Resetting to the oldest firmware ignores the firmware, signature and crash arguments.
    if (forceOldest)
        return worker.DoDFU(handle, ResetToOldestDFU, silent, nullptr, nullptr);
    // Bootloaders take the receiver path, which passes the signature. In crash mode they still get
    // the .bin name, because only DJ_DEVICETYPE_RECEIVER gets .hex.
    const bool receiver = info.DevType == DJ_DEVICETYPE_RECEIVER || info.DevType == DJ_DEVICETYPE_HID_BOOTLOADER;
    std::string crashFile;
    if (forceCrash) {
        // info.FW need not end in a terminator. It is copied into a zero-filled buffer one byte
        // longer before FirmwareVersion reads it.
        char fw[sizeof info.FW + 1] = {};
        std::memcpy(fw, info.FW, sizeof info.FW);
        const FirmwareVersion version(fw);
        char name[32];
        // The major is printed as at least three hex digits. For example, major 0x12 on a receiver
        // gives a name ending "_012_CRASHME.hex". snprintf cuts anything past 31 characters.
        std::snprintf(name, sizeof name, "%s_%03x_CRASHME.%s", version.prefix, unsigned(version.major),
                      info.DevType != DJ_DEVICETYPE_RECEIVER ? "bin" : "hex");
        crashFile = worker.GetDFUPath() + "/" + name;
        // A path longer than kMaxPathLength (511 bytes) is refused before any update starts.
        if (crashFile.size() > kMaxPathLength)
            return DJ_INVALID_PARAM;
        // firmware now points into crashFile, which lives until DoDFU has returned. The crash
        // image is sent without a signature.
        firmware = crashFile.c_str();
        signature = nullptr;
    } else if (!firmware) {
        return DJ_NOT_SUPPORTED;
    }
    if (receiver)
        return worker.DoDFU(handle, ForcedReceiverDFU, silent, firmware, signature);
    // Device updates never pass a signature, even when one was given.
    return worker.DoDFU(handle, ForcedWirelessDFU, silent, firmware, nullptr);
}

DJ_STATUS DJ_CheckFirmwareFiles(uint64_t handle, const char* firmware, const char* signature)
{
    DJ_FILECHECK check{};
    // The plain check accepts test images.
    check.acceptTestImage = 1;
    return DJ_CheckFirmwareFilesEx(handle, firmware, signature, &check);
}

DJ_STATUS DJ_CheckFirmwareFilesEx(uint64_t handle, const char* firmware, const char* signature, DJ_FILECHECK* check)
{
    DJ_FILECHECK ignored{};
    // When check is null, the results go to a local and are dropped.
    DJ_FILECHECK& found = check ? *check : ignored;
    // Both results start as not read, and they stay so when a path is refused or the handle or
    // engine is missing.
    found.firmware = found.signature = DJ_FILE_NOT_READ;
    SFirmware image;
    SFirmware signed_;
    // The signature is optional, but a given one must pass SetFileName just like the firmware
    // path.
    if (!SetFileName(image, firmware) || (signature && !SetFileName(signed_, signature)))
        return DJ_INVALID_PARAM;
    RecordsOnlyHost host;
    _DJ_DEVICEINFO info;
    if (!host.GetDeviceInfo(handle, &info))
        return DJ_INVALID_HANDLE;
    // The engine an update of the device would run, for its family's rules.
    const std::unique_ptr<DFUProtocol> engine = DFUFactory::GetDFUProtocol(&host, handle, 0);
    // A device whose family yields no engine cannot have its files checked.
    if (!engine)
        return DJ_NOT_SUPPORTED;
    return CheckReceiverImage(image, signature ? &signed_ : nullptr, engine->LineRules(), found);
}

DJ_STATUS DJ_GetDefaultReceiver(uint64_t*) { return DJ_NOT_SUPPORTED; }

DJ_STATUS DJ_GetDefaultWirelessDevice(uint64_t*) { return DJ_NOT_SUPPORTED; }

const char* DJ_ErrorToString(uint32_t code) { return StatusText(code); }

const char* DJ_DFUStateToString(uint32_t state) { return DFUStateText(state); }

const char* DJ_EventToString(uint32_t event) { return EventText(event); }

int DJ_DevInfoToString(const _DJ_DEVICEINFO* info, char* text) { return DevInfoText(info, text); }

}  // extern "C"
