// Every device the library reports: its record, its handle, the use count
// that keeps it alive while callers work with it, and its firmware strings.
#pragma once

#include "DJTypes.h"
#include "FirmwareVersion.h"
#include "IEnumerator.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// DevType of a device whose type the receiver did not tell.
constexpr uint32_t kDevTypeUnknown = 0xFFFFFFFFu;

class CDevice {
public:
    explicit CDevice(IEnumerator* enumerator);
    virtual ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // Raises DEVICE ARRIVAL (parameter: Parent); 1. A device stopped before
    // it started is never announced (0).
    virtual int Start();
    // Raises DEVICE REMOVAL (parameter: DevType) when started; the device
    // cannot start afterwards.
    virtual void Stop();
    // Register access of the device: a DJ_STATUS, the transport status through the pointer.
    virtual DJ_STATUS GetRegister(uint8_t address, uint32_t length, uint8_t* data, int* hppStatus);
    virtual DJ_STATUS SetRegister(uint8_t address, uint32_t length, const uint8_t* data, int* hppStatus);
    // kind kTagIOHIDDevice, kTagCollection, or a receiver's handle (value: a device index).
    virtual bool IsTag(uint64_t kind, uint64_t value);
    virtual FirmwareVersion GetFirmwareVersion();
    virtual DJ_STATUS Open(uint32_t seconds);
    virtual DJ_STATUS Unpair();
    virtual void ScanActivity(uint32_t interval);

    // Use count: Lock adds a user unless the device is closing (0 then).
    int Lock();
    void Unlock();
    // Refuses new users and waits until every user has called Unlock.
    void WaitForLock();
    bool IsClosing() const;

    uint64_t GetHandle() const { return handle_.load(); }
    void SetHandle(uint64_t handle) { handle_.store(handle); }
    bool IsStarted() const { return started_.load(); }
    uint32_t GetUpdateMode() const { return updateMode_.load(); }
    void SetUpdateMode(uint32_t on) { updateMode_.store(on); }
    IEnumerator* GetEnumerator() const { return enumerator_; }

    // A copy of the record, taken under the record's lock.
    _DJ_DEVICEINFO GetDeviceInfo() const;
    void GetDeviceInfo(_DJ_DEVICEINFO* out) const;

    void SetName(const char* name);
    // 1 when the text differs from the stored one (which it then replaces).
    int SetNextFWVersion(const char* text);
    void SetDFUStatus(uint32_t status);
    // Sets the status only while it is `expected`; true when it was.
    bool ChangeDFUStatus(uint32_t expected, uint32_t status);
    uint32_t GetDFUStatus() const;
    // FW and BL from the version; a major of 0 changes nothing.
    void SetFirmwareVersion(const FirmwareVersion& version);
    const char* GetFirmwareClass() const;
    const char* GetDeviceClassName() const;

protected:
    // Changes the record under its lock.
    template <typename Change>
    void UpdateRecord(Change change)
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        change(record_);
    }
    template <typename Read>
    auto ReadRecord(Read read) const
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        return read(record_);
    }
    void Signal(DJ_EVENTTYPE event, uint64_t parameter);
    // The firmware version from register 0xF1 (parameters 1 to 4), with the
    // firmware class as prefix; stored when its first read succeeded.
    FirmwareVersion ReadRegisterFirmwareVersion();

    IEnumerator* const enumerator_;

private:
    std::mutex lifeMutex_;  // orders Start and Stop (never held while an event is raised)
    bool stopped_ = false;
    std::atomic<bool> started_{false};
    std::atomic<uint64_t> handle_{0};
    std::atomic<uint32_t> updateMode_{0};

    mutable std::mutex useMutex_;
    std::condition_variable useCondition_;
    int useCount_ = 1;
    bool closing_ = false;

    mutable std::mutex recordMutex_;
    _DJ_DEVICEINFO record_;
};

// Copies a text into a record field, cut to the field and terminated.
template <size_t N>
void CopyField(char (&field)[N], const char* text)
{
    size_t i = 0;
    for (; text && text[i] != '\0' && i + 1 < N; ++i)
        field[i] = text[i];
    for (; i < N; ++i)
        field[i] = '\0';
}

// "%s_%03x_%03x_%05x".
void FormatFirmwareString(char (&field)[80], const char* prefix, unsigned major, unsigned minor, unsigned build);
