// A receiver in its bootloader: a plain HID device with one collection (usage
// page 0xFFB0), with a thread of its own running its input reports.
#pragma once

#include "CDevice.h"
#include "HIDTypes.h"
#include "SharedEvent.h"

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class CHidDevice : public CDevice {
public:
    explicit CHidDevice(IEnumerator* enumerator);
    ~CHidDevice() override;

    // Record and collection from the HID device; retains the device. 1.
    int Init(IOHIDDeviceRef device, const HID_DeviceInfo* info, const HID_CollectionInfo* collection, uint8_t reportId);
    // Starts the device thread (0 at once when the device cannot be opened),
    // reads the bootloader version, raises DEVICE ARRIVAL.
    int Start() override;
    void Stop() override;
    bool IsTag(uint64_t kind, uint64_t value) override;
    // Reads the bootloader version text: BL and the bootloader fields of the
    // answer (prefix "UNK"); FW is not changed.
    FirmwareVersion GetFirmwareVersion() override;

    // One command at a time: the command (commandLength bytes, zero up to the
    // output report's length; byte 0 is the report ID) goes out, and the first
    // input report whose byte 0 is the command's completes it; up to
    // responseCapacity bytes of it are copied to the response. The selector
    // is not used. 1 on a reply, 0 when sending failed or none came in time;
    // then `other` (when given) holds the first report of another command
    // that came during the wait (empty: none).
    int SendCommand(int selector, const uint8_t* command, size_t commandLength, size_t responseCapacity,
                    uint8_t* response, uint32_t timeoutMs, std::vector<uint8_t>* other = nullptr);

    uint8_t GetReportId() const { return reportId_; }

    // The bootloader version and build from a version text ("<x>.<version>_<y><build>",
    // hexadecimal); false when a token is missing.
    static bool ParseBootloaderText(const char* text, uint16_t& version, uint16_t& build);

private:
    static void InputReportCallback(void* context, IOReturn result, void* sender, IOHIDReportType type,
                                    uint32_t reportId, uint8_t* report, CFIndex length);
    void DeviceThread();

    IOHIDDeviceRef device_ = nullptr;
    uint64_t tag_ = 0;
    uint8_t reportId_ = 0;
    uint32_t outputLength_ = 0;
    uint32_t inputLength_ = 0;

    std::mutex commandMutex_;           // one command at a time
    std::mutex inputMutex_;             // the fields below
    int pendingCommand_ = -1;           // byte 0 of the command waiting for its reply
    std::vector<uint8_t> lastInput_;    // the reply that completed it
    std::vector<uint8_t> otherInput_;   // the first report of another command during the wait
    std::vector<uint8_t> inputBuffer_;  // the device thread's buffer
    SharedEvent inputEvent_;
    SharedEvent startedEvent_;
    std::thread thread_;
    std::atomic<CFRunLoopRef> loop_{nullptr};
    std::atomic<bool> openFailed_{false};
    std::atomic<bool> running_{false};
};
