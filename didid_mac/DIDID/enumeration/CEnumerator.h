// The library's enumerator (one per process, Singleton<CEnumerator>): finds
// the receivers and their bootloaders, makes a device object for each, gives
// every device (paired devices too) its handle, keeps the map from handle to
// device and hands devices out under their use counts.
//
// The HID manager, its removals and the receivers' scan retry timers run on
// an enumeration thread of the library with its own run loop; Start runs
// there while the caller waits. Removal rules:
// - the first RemoveDevice of a handle claims it; any other answers 0 and
//   touches nothing, and a claimed device is no longer handed out or found;
// - a device's record stays readable until the device is deleted;
// - no device is added behind a receiver being removed, nor any once Stop
//   began (its maker deletes it);
// - Stop, WaitForLock, deletions and events never run under the map lock.
#pragma once

#include "CHIDEnum.h"
#include "DJTypes.h"
#include "IEnumerator.h"
#include "SharedEvent.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CEnumerator : public CHPPEnum, public IEnumerator {
public:
    // One row of the supported-receivers list.
    struct Row {
        uint16_t productId;
        uint32_t type;
        uint16_t mask;
    };

    CEnumerator();
    ~CEnumerator() override;

    // The first enumeration: on the enumeration thread, the manager is made
    // and every device present is offered; the calling thread then waits
    // (GetDJSettings().enumerationWaitMs at most) until the paired devices
    // have announced themselves, has ENUMERATION COMPLETE raised on the
    // enumeration thread, asks the worker for a repository refresh and
    // returns 1. 0 when the manager cannot be made or the thread cannot start.
    // While running it does nothing more (1).
    int Start();
    // Stops the enumeration thread, then removes every device (paired devices
    // first) and waits for removals running elsewhere.
    void Stop();
    bool IsRunning();

    // IEnumerator
    void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter) override;
    int AddDevice(CDevice* device, uint8_t index) override;
    CDevice* GetDevice(uint64_t handle) override;
    void ReleaseDevice(CDevice* device) override;
    uint64_t FindDevice(uint64_t kind, uint64_t value) override;
    int RemoveDevice(uint64_t handle) override;
    void AddPendingDevices(uint32_t count) override;
    void CompleteDeviceArrival() override;
    uint32_t GetActivityInterval() override { return activityInterval_.load(); }
    bool IsStarted() override { return started_.load(); }

    // CHPPEnum
    int ProcessHidDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection) override;
    void ProcessDeviceRemoval(IOHIDDeviceRef device) override;
    int ProcessHPPDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection) override;
    int ProcessHidDFUDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection) override;

    // The type of the first row with the product ID and its mask; 7 when none matches.
    uint32_t FindReceiver(uint16_t productId, uint16_t* mask) const;
    const std::vector<Row>& SupportedReceivers() const { return supported_; }

    // Removes every device paired behind the handle.
    void RemoveChildren(uint64_t handle);
    // Erases the entries of deleted devices.
    void CleanUpDeviceMap();
    void GetAllDeviceHandles(std::vector<uint64_t>& handles);
    uint32_t GetDeviceCount();
    // A copy of the device's record: 1, or 0 when the handle is unknown.
    int GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info);
    // The first device in map order with DevType 0 or 4 / with DevType other than 0; 0: none.
    uint64_t GetFirstAvailableReceiver();
    uint64_t GetFirstAvailableWirelessDevice();
    int GetPendingCount() const;

    // 1 for an interval from 1 to 99 ms (nothing changes); else the interval
    // is kept and every receiver starts (or, for 0, stops) watching: 0.
    // Without `wait` no activity thread is waited for.
    int ScanActivity(uint32_t interval, bool wait = true);

    // For the update worker: while the bootloader-wait flag (a receiver's
    // ModelID) is set, a bootloader device that arrives is recorded and the
    // worker's event 6 is set.
    void SetBootloaderWait(uint32_t modelId) { bootloaderWait_.store(modelId); }
    uint32_t GetBootloaderWait() const { return bootloaderWait_.load(); }
    uint64_t GetBootloaderHandle() const { return bootloaderHandle_.load(); }
    // For the update worker, from before it leaves the bootloader: the first
    // receiver (of the product ID; 0: any) or bootloader (of the product ID)
    // that starts afterwards is recorded and the worker's event 8 is set.
    // Arming forgets the last one recorded.
    void WatchForReturn(uint16_t receiverProductId, uint16_t bootloaderProductId);
    void StopWatchingForReturn();
    // The device recorded since the watch was armed (0: none).
    uint64_t GetReturnedDevice();
    // The removal event of this handle is held back (0: none); setting it
    // forgets whether one was.
    void SetSuppressedRemoval(uint64_t handle);
    uint64_t GetSuppressedRemoval() const { return suppressedRemoval_.load(); }
    // True once the suppressed handle's removal event was held back.
    bool RemovalWasSuppressed() const { return removalSuppressed_.load(); }

    // A handle: the device index in bits 24-31 above the low 24 bits of the
    // counter, as a signed 32-bit value widened to 64 bits; the counter's
    // higher bits go to bits 32-55 (so no handle repeats).
    static uint64_t MakeHandle(uint8_t index, uint64_t counter);
    // For tests: the counter value the next handle is made from; answers the one it replaces.
    static uint64_t SetHandleCounter(uint64_t next);

private:
    void EnumerationThread();
    // A receiver or bootloader started: recorded when the return watch wants it.
    void NoteReturn(uint64_t handle, uint32_t devType, uint16_t productId);
    // Waits until no other thread is removing a device paired behind the handle.
    void WaitForChildRemovals(uint64_t handle);
    // The next handle that is none of the reserved values; under the map lock.
    static uint64_t NextHandle(uint8_t index);

    [[maybe_unused]] const char name_[4] = "enu";  // the enumerator's name
    std::vector<Row> supported_;

    std::recursive_mutex mapMutex_;
    std::condition_variable_any removalDone_;
    // Owns its devices; a removed device's entry is null until CleanUpDeviceMap.
    std::map<uint64_t, std::unique_ptr<CDevice>> map_;
    std::map<uint64_t, uint64_t> claimed_;  // handles being removed, with their Parent
    bool stopping_ = false;

    mutable std::mutex pendingMutex_;
    int pending_ = 0;
    SharedEvent allArrived_;

    std::atomic<bool> started_{false};
    std::atomic<uint32_t> activityInterval_{0};
    std::atomic<uint32_t> bootloaderWait_{0};
    std::atomic<uint64_t> bootloaderHandle_{0};
    std::atomic<uint64_t> suppressedRemoval_{0};
    std::atomic<bool> removalSuppressed_{false};

    // The return watch.
    struct ReturnWatch {
        bool armed = false;
        uint16_t receiverProductId = 0;
        uint16_t bootloaderProductId = 0;
        uint64_t returned = 0;
    };
    std::mutex returnMutex_;
    ReturnWatch return_;

    // The enumeration thread.
    std::mutex threadMutex_;
    std::thread thread_;
    std::atomic<CFRunLoopRef> loop_{nullptr};
    SharedEvent enumerated_;
    std::atomic<bool> initFailed_{false};
};
