// The library's update worker (one per process, Singleton<CDFU>): runs at most
// one firmware update at a time on a worker thread of its own, keeps the
// update status of the devices no update runs on current on a status thread,
// and owns the worker events through which the engines wait for devices and
// for the client. Made by DJ_Initialize, which installs it as the library's
// worker; DJ_Deinitialize tells it to quit, stops the enumerator, then
// destroys it (the running update ends at its next command, nothing is cancelled).
#pragma once

#include "DFUProtocol.h"
#include "DFUWorker.h"
#include "FirmwareVersion.h"
#include "SharedEvent.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CDevice;
class FirmwareRepository;

// The record of one update.
struct SDFUData {
    SDFUData();

    DFUOperations Op = WirelessDFU;
    // The file to write (its path) and what the repository told of it;
    // version prefix "UNK" until filled. Its bytes are read into the image.
    SFirmware firmware;
    SFirmware signature;      // likewise
    uint64_t handle = 0;      // the device the update was asked for
    _DJ_DEVICEINFO snapshot;  // its record, taken by DoDFU and refreshed by Prepare
    std::unique_ptr<DFUProtocol> engine;
    std::shared_ptr<const ReceiverImage> image;  // the files, read once and parsed for the engine
    uint32_t silent = 0;
    std::string firmwarePath;  // the paths the client gave
    std::string signaturePath;
    uint32_t hasSignature = 0;
    uint64_t bootloaderBack = 0;  // the bootloader that came back in place of the receiver
    bool imageRefused = false;    // the device refused the image it took whole (DJ_DFUEND)

    // "Op[%d],FWPackage[%s], DevInfo[%s]": the pending-update line (the
    // firmware as read into the image once there is one).
    std::string ToString() const;
};

class CDFU : public IDFUWorker, public IDFUEngineHost {
public:
    // Makes events 0, 1, 2 (manual reset: it has several waiters), 4, 5, 6 and 8,
    // starts the status thread and installs itself as the library's worker.
    CDFU();
    // Quit (event 2), then joins the worker and the status thread; the
    // running engine ends at its next command and its recovery runs on the
    // worker. Uninstalls itself.
    ~CDFU() override;
    CDFU(const CDFU&) = delete;
    CDFU& operator=(const CDFU&) = delete;

    // IDFUWorker
    // Sets event 4 once the enumerator has finished its first enumeration; 0.
    int DoRepositoryRefresh() override;
    void SetEvent(DFUWorkerEvent id) override;
    bool IsBusy() override { return busy_.load() != 0; }
    // Starts an update on a new worker thread: 14 while one runs, 1 for a
    // path longer than kMaxPathLength, 2 for an unknown handle, 11 when the
    // thread cannot start, else 0. Never waits for another thread: an update
    // is free of the worker before it tells its end, and the next update's
    // thread lets the last one finish telling before it begins.
    DJ_STATUS DoDFU(uint64_t handle, DFUOperations operation, int silent, const char* firmware,
                    const char* signature) override;
    std::string GetDFUPath() override;
    // How the last update that ended went: kept before its end is told.
    DJ_DFUEND LastEnd() override;
    // The update folder (false, nothing changed, for a path longer than kMaxPathLength).
    bool SetDFUPath(const char* path);

    // IDFUEngineHost
    CDevice* GetDevice(uint64_t handle) override;
    void ReleaseDevice(CDevice* device) override;
    bool GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info) override;
    uint32_t CheckOnEvents(uint32_t timeoutMs, std::initializer_list<uint32_t> ids) override;
    void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter) override;
    uint64_t GetBootloaderHandle() override;

    // Replaces every event of the map by a new auto-reset event per id.
    void SetSupportedEvents(std::initializer_list<uint32_t> ids);
    void ResetEvent(DFUWorkerEvent id);
    // Stores an event made elsewhere (a device's) under the id; null removes it.
    void AddToSupportedEvents(uint32_t id, SharedEvent event);

    // Reassesses the update status of one device (0: every device) that no
    // update runs on, raising DFU STATUS CHANGED for each change; 0.
    int CheckDFUAvailability(uint64_t handle);
    // UPTODATE or AVAILABLE by the repository; the status unchanged when the
    // version cannot be read; UNKNOWN without device.
    DJ_DFUSTATUS IsDeviceUpdateable(uint64_t handle);

private:
    // What an update still does once it has let go of the worker: tell its
    // final status, then the held-back removal of the record's device, then
    // remove the device that sat in update mode (0: none).
    struct Ending {
        uint64_t handle = 0;
        DJ_DFUSTATUS status = DJ_DFU_UNKNOWN;
        uint64_t heldBackRemoval = 0;
        uint64_t updateModeDevice = 0;
    };

    // Joins the last update's thread before it does anything.
    void DFUThread();
    Ending Complete(DFUOperations op, DJ_STATUS result);
    void DFUStatusThread();
    // The event of the id (null: none).
    SharedEvent EventOf(DFUWorkerEvent id);
    DJ_STATUS RunEngine();
    // From before the engine leaves the bootloader: the enumerator records
    // the receiver or the bootloader that comes back.
    void WatchForReturn(const DFUProtocol& engine);
    // After the bootloader was left, waits (the USB enumeration time at most)
    // for what comes back: the bootloader again failed (12; it refused the
    // image when the engine's transfer was taken whole), the receiver or
    // nothing succeeded (0).
    DJ_STATUS AwaitReturn();

    DJ_STATUS PrepareWirelessDFU();
    DJ_STATUS PrepareReceiverDFU();
    DJ_STATUS PrepareReceiverRecovery();
    DJ_STATUS PreparePairedRecovery();
    DJ_STATUS PrepareUnpairedRecovery();
    DJ_STATUS PrepareForcedWirelessDFU();
    DJ_STATUS PrepareForcedReceiverDFU();
    DJ_STATUS PrepareResetToOldestDFU();
    // The Complete steps: final statuses set and the enumerator's marks
    // cleared; what is left to tell comes back.
    Ending CompleteWirelessDFU(DJ_STATUS result);
    Ending CompleteReceiverDFU(DJ_STATUS result);
    Ending CompleteReceiverRecovery(DJ_STATUS result);
    Ending CompletePairedRecovery(DJ_STATUS result);
    Ending CompleteUnpairedRecovery(DJ_STATUS result);
    Ending CompleteForcedWirelessDFU(DJ_STATUS result);
    Ending CompleteForcedReceiverDFU(DJ_STATUS result);
    Ending CompleteResetDFU(DJ_STATUS result);

    // Steps the Prepare operations share.
    // The record's device is there (else `missing`): INITIATED, the link
    // events when asked for, the engine (none: 3).
    DJ_STATUS Begin(HeldDevice& device, DJ_STATUS missing, bool linkEvents);
    // The upgrade check, then finish (holding the receiver when asked).
    DJ_STATUS UpgradeAndFinish(CDevice& device, const FirmwareVersion& version, uint32_t type, bool hold);
    void Initiated(CDevice& device);
    DJ_STATUS MakeEngine(CDevice& device);
    void ApplySilent();
    void PairedWiring(CDevice& device);
    void ReceiverWiring(CDevice& device);
    void LinkEvents(CDevice& device);
    DJ_STATUS UpgradeCheck(const FirmwareVersion& version, uint32_t type);
    DJ_STATUS Finish(CDevice& device);
    void HoldTheReceiver(CDevice& device);
    // A Complete step: the status of the result, set (with update mode off) on
    // the device of `statusHandle` when it is still there; DFU STATUS CHANGED
    // with it is told later.
    Ending Conclude(DJ_STATUS result, const DJ_DFUSTATUS (&statuses)[5], uint64_t statusHandle);
    // The status, with update mode off, on the device when it is there.
    void SetFinalStatus(uint64_t handle, DJ_DFUSTATUS status);
    // Ends the hold on the record's removal: its handle when the removal is to
    // be told (`send`) and was really held back, else 0.
    uint64_t EndHeldBackRemoval(bool send);
    // Waits without doing anything for the time, or until quit.
    void Pause(uint32_t ms);

    std::mutex workerMutex_;  // guards worker_ and previous_
    std::thread worker_;      // the last update's thread
    std::thread previous_;    // the one before it, until worker_ takes it to join it
    std::thread status_;
    std::atomic<uint32_t> busy_{0};
    std::atomic<uint32_t> statusRunning_{0};
    // Updates begun and ended, counted (odd while one runs), and that count
    // when the latest repository refresh was asked for: a status pass never
    // reassesses a status that an update set after its refresh was asked for.
    std::atomic<uint64_t> updates_{0};
    std::atomic<uint64_t> refreshAsked_{0};
    std::mutex passMutex_;  // held by a status pass, and by an update as it begins
    std::unique_ptr<SDFUData> record_;

    std::mutex pathMutex_;
    std::string path_;

    std::mutex endMutex_;
    DJ_DFUEND lastEnd_{};

    std::mutex eventMutex_;
    std::map<uint32_t, SharedEvent> events_;
};
