// The library's HID++ transport over one HID device (a receiver): up to three
// HID++ collections, a reader thread running the device's input reports on a
// run loop of its own, a notification thread handing unsolicited reports to
// the owner, and one synchronous request at a time. Register access (HID++
// 1.0) and function calls (HID++ 2.0 framing) go to the receiver (device
// index 0xFF) or to a paired device (index 1-6).
#pragma once

#include "DJTypes.h"
#include "HIDTypes.h"
#include "SharedEvent.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

// Transport status, a signed 32-bit number: the transport's own errors below
// 0, 0 success, 1-12 the error code of a HID++ 1.0 error reply.
typedef int32_t HPP_STATUS;
enum : HPP_STATUS {
    HPP_ERR_LINK_LOSS = -9,
    HPP_ERR_DEVICE_STOPPING = -8,
    HPP_ERR_COLLECTION = -7,
    HPP_ERR_LOW_RESSOURCES = -6,
    HPP_ERR_CONTENTION = -5,
    HPP_ERR_IO_FAILED = -4,
    HPP_ERR_DEVICE_REMOVAL = -3,
    HPP_ERR_NOT_RESPONDING = -2,
    HPP_ERR_UNKNOWN = -1,
    HPP_SUCCESS = 0,
    HPP_ERR_INVALID_SUBID = 1,
    HPP_ERR_INVALID_ADDRESS = 2,
    HPP_ERR_INVALID_VALUE = 3,
    HPP_ERR_CONNECT_FAIL = 4,
    HPP_ERR_TOO_MANY_DEVICES = 5,
    HPP_ERR_ALREADY_EXISTS = 6,
    HPP_ERR_BUZY = 7,
    HPP_ERR_UNKNOWN_DEVICE = 8,
    HPP_ERR_RESOURCE_ERROR = 9,
    HPP_ERR_CONTEXT_ERROR = 10,
    HPP_ERR_INVALID_PARAMETER = 11,
    HPP_ERR_INVALID_PIN_CODE = 12,
};

// The devices' register and function calls hand the status back through an
// int*, which is HPP_STATUS*.
static_assert(std::is_same_v<HPP_STATUS, int>, "HPP_STATUS is int");

const char* HPPStatusToString(int status);
DJ_STATUS HPPStatusToDJStatus(int status);

// Sub-ID of a HID++ 1.0 error reply.
constexpr uint8_t kHppErrorSubId = 0x8F;

// One HID++ collection of the device.
class CHPPCol {
public:
    // Retains the device until the collection is deleted.
    CHPPCol(IOHIDDeviceRef device, const HID_CollectionInfo& collection, uint8_t reportId);
    ~CHPPCol();
    CHPPCol(const CHPPCol&) = delete;
    CHPPCol& operator=(const CHPPCol&) = delete;

    IOHIDDeviceRef device;
    uint64_t tag;
    uint8_t reportId;
    uint32_t outputLength;
    uint32_t inputLength;
    uint8_t setSubId;  // 0: none
    uint8_t getSubId;
};

class CHPPDevice {
public:
    static constexpr int kCollections = 3;

    CHPPDevice();
    virtual ~CHPPDevice();
    CHPPDevice(const CHPPDevice&) = delete;
    CHPPDevice& operator=(const CHPPDevice&) = delete;

    // Starts the reader and notification threads once the reader has opened
    // the device: 1, or 0 when the device cannot be opened (nothing runs then).
    int HPPStart();
    // Stops both threads. Requests made afterwards answer -8; requests waiting
    // for a reply or for the command lock answer -3.
    void HPPStop();

    // Adds a collection in the first free slot; 0 when all three are taken.
    int InitCollection(IOHIDDeviceRef device, const HID_CollectionInfo& collection, uint8_t reportId);
    bool HasCollection(uint8_t reportId) const;
    // Every bit i of the mask names a slot that holds a collection.
    bool HasAllCollections(uint16_t mask) const;
    bool IsIOHIDCollection(uint64_t tag) const;
    bool IsIOHIDDevice(IOHIDDeviceRef device) const;
    IOHIDDeviceRef GetIOHIDDevice() const;
    // The collection in a slot (null when free).
    CHPPCol* GetCollection(int slot) const;

    // The event that ends a request to device index 1-6 with -9 when it is set.
    void SetLinkLossEvent(uint8_t index, SharedEvent event);
    SharedEvent GetLinkLossEvent(uint8_t index) const;
    // Clears the index's event when it is still this one.
    void WithdrawLinkLossEvent(uint8_t index, const SharedEvent& event);

    // One request: `command` (its first commandLength bytes, the rest of the
    // collection's output report zero) goes out with the collection's report
    // ID. A reply matches when its device index and its bytes from 2 on over
    // compareLength equal the command's and it holds at least readLength
    // bytes; it is copied to the response buffer (up to its capacity). An
    // error reply ends the request with its code. Time-out 0: sent, not waited for.
    int SendCommand(CHPPCol* collection, const uint8_t* command, size_t commandLength, uint8_t* response,
                    size_t responseCapacity, uint32_t timeoutMs, uint32_t compareLength, size_t readLength = 0);

    // Register write of `length` bytes (on the collection whose output report
    // is length + 4 bytes long).
    int SetRegister(uint8_t index, uint8_t address, uint32_t length, const uint8_t* data, uint32_t timeoutMs);
    // The same write; the reply's responseLength bytes from byte 4 go to `out`.
    int SetRegisterAndWaitForResponse(uint8_t index, uint8_t address, uint32_t length, const uint8_t* data,
                                      uint32_t responseLength, uint8_t* out, uint32_t timeoutMs);
    // Register read of `length` bytes into `data`, whose first (up to) three
    // bytes are sent as parameters.
    int GetRegister(uint8_t index, uint8_t address, uint32_t length, uint8_t* data, uint32_t timeoutMs);
    // HID++ 2.0 function call: `data` (dataSize bytes) is sent as parameters;
    // the reply's bytes from 4 on (up to responseLength and dataSize) come back in it.
    int Function(uint8_t index, uint8_t featureIndex, uint8_t function, uint32_t responseLength, uint8_t* data,
                 size_t dataSize, uint32_t timeoutMs);

    uint32_t GetContentionBudget() const { return contentionBudget_.load(); }
    bool IsTransportStarted() const { return state_.load() == kRunning; }

protected:
    // Every input report: the reply of the pending request, or a notification.
    virtual void ProcessRead(const uint8_t* report, size_t length);
    // A notification, on the notification thread, outside every transport lock.
    virtual void ProcessSpontaneous(const uint8_t* report, size_t length);
    // True when the report completes the pending request.
    virtual bool ProcessResponse(const uint8_t* report, size_t length);

private:
    enum State { kIdle, kRunning, kStopped };
    struct Pending {
        bool active = false;
        std::vector<uint8_t> command;
        uint32_t compareLength = 0;
        size_t readLength = 0;
        std::vector<uint8_t> reply;
    };

    static void InputReportCallback(void* context, IOReturn result, void* sender, IOHIDReportType type,
                                    uint32_t reportId, uint8_t* report, CFIndex length);
    void ReaderThread();
    void NotificationThread();
    // 0 with the command lock held, -5 after the budget, -3 when stopped meanwhile.
    int AcquireCommandLock();
    CHPPCol* FirstCollection(bool (*fits)(const CHPPCol&, uint32_t), uint32_t length) const;
    // A register write on the collection whose output report fits it; with `out`,
    // responseLength bytes of the reply from byte 4 go there.
    int WriteRegister(uint8_t index, uint8_t address, uint32_t length, const uint8_t* data, uint32_t responseLength,
                      uint8_t* out, uint32_t compareLength, uint32_t timeoutMs);

    mutable std::mutex collectionsMutex_;
    std::array<std::unique_ptr<CHPPCol>, kCollections> collections_;
    IOHIDDeviceRef device_ = nullptr;

    std::mutex startStopMutex_;
    std::atomic<int> state_{kIdle};
    neosmart::neosmart_event_t stopEvent_ = nullptr;
    neosmart::neosmart_event_t notificationEvent_ = nullptr;
    neosmart::neosmart_event_t startedEvent_ = nullptr;
    neosmart::neosmart_event_t responseEvent_ = nullptr;
    std::thread reader_;
    std::thread notifier_;
    std::atomic<CFRunLoopRef> readerLoop_{nullptr};
    std::atomic<bool> openFailed_{false};
    std::vector<uint8_t> inputBuffer_;

    std::mutex ringMutex_;
    std::vector<std::vector<uint8_t>> ring_;
    uint64_t ringWrites_ = 0;
    uint64_t ringReads_ = 0;

    std::mutex commandMutex_;
    std::atomic<uint32_t> contentionBudget_;
    std::mutex responseMutex_;
    Pending pending_;
    int errorByte_ = 0;
    std::chrono::steady_clock::time_point sendTime_;

    mutable std::mutex linkLossMutex_;
    std::array<SharedEvent, 6> linkLoss_;
};
