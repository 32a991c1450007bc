// A USB receiver seen through the library's HID++ transport: a device (record,
// handle, use count) and a transport (collections, threads, requests). It finds
// the devices paired behind it, turns its notifications into device objects and
// events, opens and closes its pairing lock, unpairs devices and watches user
// activity. The families differ in naming, registers and notifications.
#pragma once

#include "CDevice.h"
#include "CHPPDevice.h"
#include "HIDTypes.h"
#include "SharedEvent.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CWirelessDevice;

class CReceiver : public CDevice, public CHPPDevice {
public:
    // Paired devices have device indexes 1 to kMaxPairedIndex.
    static constexpr uint8_t kMaxPairedIndex = 6;

    CReceiver(IEnumerator* enumerator, uint32_t radioType);
    ~CReceiver() override;

    // The transport's register access (with a device index) next to the device's.
    using CHPPDevice::GetRegister;
    using CHPPDevice::SetRegister;

    // Register access of the receiver itself (device index 0xFF).
    DJ_STATUS GetRegister(uint8_t address, uint32_t length, uint8_t* data, int* hppStatus) override;
    DJ_STATUS SetRegister(uint8_t address, uint32_t length, const uint8_t* data, int* hppStatus) override;
    bool IsTag(uint64_t kind, uint64_t value) override;
    FirmwareVersion GetFirmwareVersion() override;
    void Stop() override;
    // A non-zero interval starts the activity thread (unless it runs); 0 stops it.
    void ScanActivity(uint32_t interval) override;
    // The same with the enumerator's interval, read while no other change of
    // the activity thread runs (after a client's change, and when a scan
    // finished). Without `wait` no activity thread that ends is waited for
    // (they are joined by a later call that waits, or by the receiver's end):
    // the form for a thread that may hold up an activity thread's event.
    void FollowActivityInterval(bool wait = true);

    // Record from the HID device; 1.
    virtual int Init(const HID_DeviceInfo* info) = 0;
    virtual DJ_STATUS UnpairDeviceAtIndex(uint8_t index) = 0;

    // Asks for the paired devices: the count becomes the pending count, the
    // receiver announces each device again, and a retry timer on the calling
    // thread's run loop scans again while devices are missing.
    DJ_STATUS Scan();

    uint32_t GetPendingCount() const;
    uint32_t GetRetryCount() const;
    bool HasRetryTimer() const;
    bool IsActivityRunning() const;
    uint32_t GetRadioType() const;

    // Set by the update engines: the next paired device that arrives linked
    // is in update mode; its handle is recorded.
    void SetWaitForUpdateMode(bool on) { waitForUpdateMode_.store(on); }
    bool GetWaitForUpdateMode() const { return waitForUpdateMode_.load(); }
    uint64_t GetUpdateModeHandle() const { return updateModeHandle_.load(); }

protected:
    // Family steps.
    int StartReceiver(bool readSerial);
    int InitReceiver(const HID_DeviceInfo* info, const char* name);
    // Opens the lock for `seconds` (1-254) or closes it (0); above 254: 1.
    DJ_STATUS OpenLock(uint32_t seconds, uint8_t address, const uint8_t (&open)[3], const uint8_t (&close)[3]);
    // The same through register 0xB2, which takes the time: [1, 0, seconds] / [2, 0, 0].
    DJ_STATUS OpenTimedLock(uint32_t seconds);

    // Notification handlers (report: the whole input report).
    void OnDeviceArrival(const uint8_t* report, size_t length);
    void OnDeviceRemoval(uint8_t index);
    void OnLockStateChange(const uint8_t* report, size_t length);
    void OnDeviceBatteryChange(const uint8_t* report, size_t length, bool hidpp10Only);
    void OnDeviceReset(uint8_t index);
    void OnDeviceEvent(const uint8_t* report, size_t length);
    // The notifications of the families without disconnection and power-up:
    // connection, their lock status (by sub-ID) and battery of any device.
    void ProcessArrivalLockBattery(const uint8_t* report, size_t length, uint8_t lockSubId);

    // The paired device at an index with one more use (release with Release), or null.
    CWirelessDevice* TakePaired(uint8_t index, uint64_t* handle = nullptr);
    void Release(CDevice* device);

private:
    friend struct ReceiverRetry;
    void OnRetryTimer();
    void StopRetryTimer();
    // Replaces the receiver's share of the enumerator's pending arrivals.
    void SetPending(uint32_t count);
    // One announced device: true when the last pending one came in.
    bool CompleteOneArrival();
    // One run of the activity thread: its stop event and its end mark.
    struct ActivityRun {
        SharedEvent stop;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(true);
        bool stopping = false;  // stop asked for (read under the activity mutex only)
    };
    void ActiveDevicePollingThread(ActivityRun run);
    void ChangeActivity(uint32_t interval, bool enumeratorInterval, bool wait);

    std::atomic<bool> closedByClient_{false};
    std::atomic<bool> waitForUpdateMode_{false};
    std::atomic<uint64_t> updateModeHandle_{0};

    mutable std::mutex pendingMutex_;
    uint32_t pending_ = 0;

    mutable std::mutex timerMutex_;
    CFRunLoopTimerRef retryTimer_ = nullptr;
    uint32_t retries_ = 0;

    mutable std::mutex activityMutex_;
    std::thread activity_;
    std::vector<std::thread> retired_;  // activity threads that ended unjoined
    ActivityRun activityRun_;
    std::atomic<uint32_t> activityInterval_{0};
};

class CDJReceiver : public CReceiver {
public:
    explicit CDJReceiver(IEnumerator* enumerator, uint32_t radioType = DJ_WIRELESS_AMBREL);
    int Init(const HID_DeviceInfo* info) override;
    int Start() override;
    DJ_STATUS Open(uint32_t seconds) override;
    DJ_STATUS UnpairDeviceAtIndex(uint8_t index) override;

protected:
    void ProcessSpontaneous(const uint8_t* report, size_t length) override;
};

class CDJGamingReceiver : public CDJReceiver {
public:
    explicit CDJGamingReceiver(IEnumerator* enumerator);
    int Init(const HID_DeviceInfo* info) override;
};

class CVaskinReceiver : public CReceiver {
public:
    CVaskinReceiver(IEnumerator* enumerator, uint32_t radioType);
    int Init(const HID_DeviceInfo* info) override;
    int Start() override;
    DJ_STATUS Open(uint32_t seconds) override;
    DJ_STATUS UnpairDeviceAtIndex(uint8_t index) override;

protected:
    void ProcessSpontaneous(const uint8_t* report, size_t length) override;
};

class COrrindelReceiver : public CReceiver {
public:
    explicit COrrindelReceiver(IEnumerator* enumerator);
    int Init(const HID_DeviceInfo* info) override;
    int Start() override;
    DJ_STATUS Open(uint32_t seconds) override;
    DJ_STATUS UnpairDeviceAtIndex(uint8_t index) override;

protected:
    void ProcessSpontaneous(const uint8_t* report, size_t length) override;
};

// A receiver of the class for its radio family (DJ_WIRELESSTYPE 0, 2, 3, 4, 9
// or 10); null for any other type.
CReceiver* CreateReceiver(IEnumerator* enumerator, uint32_t type);
