// The update engines' common interface (DFUProtocol), what an engine needs of
// the update worker that runs it (IDFUEngineHost), and the records of the HID
// bootloader engines.
#pragma once

#include "DFUWorker.h"
#include "DJTypes.h"
#include "FirmwareFiles.h"
#include "FirmwareVersion.h"
#include "HeldDevice.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class CDevice;

// Milestones (event DFU MILESTONE) of the engines.
enum DFUMilestone : uint32_t {
    DFU_MILESTONE_WIRELESS_INIT = 0,
    DFU_MILESTONE_BOOTLOADER_TRANSFER = 1,
    DFU_MILESTONE_WIRELESS_TRANSFER = 2,
    DFU_MILESTONE_DATA_SENT = 3,
    DFU_MILESTONE_WIRELESS_SUCCESS = 4,
    DFU_MILESTONE_BOOTLOADER_INIT = 5,
    DFU_MILESTONE_BOOTLOADER_ERASE = 6,
    DFU_MILESTONE_BOOTLOADER_LEFT = 8,
    DFU_MILESTONE_WIRELESS_RESTART = 10,
};

// What an engine uses of the worker that runs it: devices by handle, the
// worker's events, the client's events and the bootloader the enumerator
// recorded. The worker outlives the engines it makes.
class IDFUEngineHost : public IDeviceSource {
public:
    // CheckOnEvents answers these besides an index.
    static constexpr uint32_t kTimedOut = 60;
    static constexpr uint32_t kNoSuchEvent = 0xFFFFFFFFu;
    // A time-out without limit.
    static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

    ~IDFUEngineHost() override = default;
    // A copy of the device's record; false when the handle is unknown.
    virtual bool GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info) = 0;
    // Waits up to timeoutMs (0: only tests) for any of the worker's events:
    // the index in `ids` of the one that ended the wait, kTimedOut, or
    // kNoSuchEvent when an id has no event.
    virtual uint32_t CheckOnEvents(uint32_t timeoutMs, std::initializer_list<uint32_t> ids) = 0;
    // Hands an event to the client.
    virtual void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter) = 0;
    // The bootloader device recorded while the worker waited for one (0: none).
    virtual uint64_t GetBootloaderHandle() = 0;
};

// Every update engine. The worker sets the four words and hands the engine
// its image; each operation answers a DJ_STATUS.
class DFUProtocol {
public:
    DFUProtocol(uint32_t flags, IDFUEngineHost* host);
    virtual ~DFUProtocol();
    DFUProtocol(const DFUProtocol&) = delete;
    DFUProtocol& operator=(const DFUProtocol&) = delete;

    virtual DJ_STATUS InitializeDFU() = 0;
    // Writes the image handed to the engine (none: 11).
    virtual DJ_STATUS ExecuteDFU() = 0;
    virtual DJ_STATUS UninitializeDFU() = 0;
    virtual DJ_STATUS ExecuteRecoveryProcedure(DJ_STATUS result) = 0;
    virtual DJ_STATUS ReadDUDInfos(FirmwareVersion* version, uint64_t* handle) = 0;

    // How the engine's family makes an image file into what it writes (this
    // one: the bytes as they are). Files are made into an image by these
    // rules before anything is sent (MakeReceiverImage).
    virtual ImageRules LineRules() const;
    // Hands the engine the image it writes, before InitializeDFU: 0, or 11
    // for an image parsed by other rules than the engine's (the engine then
    // holds none).
    DJ_STATUS SetImage(std::shared_ptr<const ReceiverImage> image);
    // The image handed to the engine (null: none).
    const ReceiverImage* Image() const { return image_.get(); }

    // What the device answered to the transfer of the image, as far as it went.
    enum class Transfer {
        Unconfirmed,  // not every command of it was answered as taken (or none was sent)
        Taken,        // every command was answered as taken, its end among them
        Refused,      // every command but its end was answered as taken, and the end was refused
    };
    Transfer TransferEnd() const { return transfer_; }

    // Bit 0 silent; bit 1 the device is reached through its receiver while
    // already in update mode.
    uint32_t flags = 0;
    uint64_t targetHandle = 0;  // milestones are reported against it
    uint64_t deviceHandle = 0;  // the device in its normal mode (a receiver engine: the receiver)
    uint64_t parentHandle = 0;  // a receiver engine: the bootloader; the wireless engine: the receiver

protected:
    void Milestone(DFUMilestone milestone);
    // Hands an event to the client.
    void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter);
    // True once the worker is told to quit.
    bool QuitRequested();

    IDFUEngineHost* const host_;
    std::shared_ptr<const ReceiverImage> image_;
    Transfer transfer_ = Transfer::Unconfirmed;  // of the last ExecuteDFU
};

class DFUHostToReceiver : public DFUProtocol {
public:
    using DFUProtocol::DFUProtocol;
};

class DFUReceiverToDevice : public DFUProtocol {
public:
    using DFUProtocol::DFUProtocol;
};

// The bootloader's 32-byte output and input report. The command byte is also
// the report ID; a reply echoes it in byte 0.
struct HidDFUCommand {
    uint8_t command = 0;
    uint8_t addressHigh = 0;
    uint8_t addressLow = 0;
    uint8_t size = 0;
    uint8_t data[28] = {};

    HidDFUCommand() = default;
    HidDFUCommand(uint8_t command, uint16_t address, uint8_t size);
    uint16_t Address() const { return uint16_t(addressHigh << 8 | addressLow); }
    // "T[%02x], A[%02x%02x], S[%02x] %s" with the data bytes.
    std::string ToString() const;
};
static_assert(sizeof(HidDFUCommand) == 32, "bootloader report");

// Counters of one download.
struct DFUStats {
    uint32_t step = 0;  // lines per progress unit
    uint32_t countdown = 0;
    uint32_t linesWritten = 0;
    uint32_t progress = 0;  // units reported so far
    uint32_t fifth = 0;     // not used by the HID engines
    uint32_t sixth = 0;
};
