// What the engine tests stand on: the images objcopy wrote, an engine host over
// the receiver tests' small enumerator (it plays the enumerator's part when an
// engine waits for the bootloader), and a receiver with its bootloader in the
// simulated HID world.
#pragma once

#include "DFUProtocol.h"
#include "DFUSettings.h"
#include "ReceiverHost.h"

#include "sim/firmware/TestFirmware.h"
#include "sim/receiver/ReceiverBootloader.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace didid_test {

using Data = std::vector<uint8_t>;  // file contents and flash bytes

// The build's test images and binaries (receiver_images).
Data ImageFile(const std::string& name);
// The Intel HEX text of the first `lines` data records of "image.hex", ended by its end record.
Data ImageHead(size_t lines);
// A firmware record holding the bytes.
SFirmware FirmwareOf(const Data& bytes, const char* name = "image.hex");
// The image of the bytes (and the signature's) as the engine's rules parse
// it (null when they refuse it; the answer to `status`).
std::shared_ptr<const ReceiverImage> ImageOf(const DFUProtocol& engine, const Data& image,
                                             const Data* signature = nullptr, DJ_STATUS* status = nullptr);
// One Intel HEX record with its checksum, and the end record.
inline std::string HexRecord(uint8_t type, uint16_t address, const Data& data)
{
    return sim::firmware::intelHexRecord(type, address, data);
}
constexpr const char* kHexEndRecord = sim::firmware::kIntelHexEnd;

// The engine log so far (the test program's HOME is a folder of its own).
std::string EngineLogText();

// Settings for engine tests: roomy command times (replies do come), short
// waits for the bootloader, short pauses and image checks of the wireless engine. Restores the defaults when it goes.
class DFUTimes {
public:
    static constexpr uint32_t kRoomyMs = 1500;
    static constexpr uint32_t kShortMs = 200;
    // The wireless engine's waits for a device that does come back.
    static constexpr uint32_t kLinkWaitMs = 1000;

    // Command times that only bound a reply that surely comes, for tests
    // that never wait one out: no loaded machine reaches them.
    static constexpr uint32_t kAnsweredMs = 30000;

    DFUTimes();
    ~DFUTimes();
    // Short command times, for tests where silence is the point.
    static void Short();
    // kAnsweredMs as every command time.
    static void Answered();
};

// An update that meets an unplugged bootloader in the middle of image.hex
// (2049 lines) ends long before one command time at kAnsweredMs: the write
// that unplugged it is not answered, and its wait ends with the device.
inline constexpr std::chrono::milliseconds kUnnoticedUnplugBound{DFUTimes::kAnsweredMs};

// The parameters of the events of one type, in order.
std::vector<uint64_t> ParametersOf(const std::vector<Event>& events, DJ_EVENTTYPE type);
inline std::vector<uint64_t> MilestonesOf(const std::vector<Event>& events)
{
    return ParametersOf(events, DJ_EVENT_DFU_MILESTONE);
}
inline std::vector<uint64_t> Progress(const std::vector<Event>& events)
{
    return ParametersOf(events, DJ_EVENT_DFU_PROGRESS);
}

// An engine host over TestHost.
class EngineHost : public IDFUEngineHost {
public:
    explicit EngineHost(TestHost& host) : host_(host) {}

    CDevice* GetDevice(uint64_t handle) override { return host_.GetDevice(handle); }
    void ReleaseDevice(CDevice* device) override { host_.ReleaseDevice(device); }
    bool GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info) override;
    uint32_t CheckOnEvents(uint32_t timeoutMs, std::initializer_list<uint32_t> ids) override;
    void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter) override;
    uint64_t GetBootloaderHandle() override { return bootloader_.load(); }

    // Records answered instead of the host's (for engine selection).
    void SetRecord(uint64_t handle, const _DJ_DEVICEINFO& info);
    // The worker's quit event.
    void SetQuit(bool quit) { quit_ = quit; }
    // Quits once this many client events were raised (0: never).
    void QuitAfterEvents(size_t count) { quitAfter_ = count; }
    // Plays the enumerator while an engine waits for the bootloader: the
    // bootloader's handle, or 0 when none came in time.
    void SetBootloaderWait(std::function<uint64_t(uint32_t timeoutMs)> wait) { waitForBootloader_ = std::move(wait); }

    std::vector<Event> Events() const;

private:
    TestHost& host_;
    std::mutex mutex_;
    std::map<uint64_t, _DJ_DEVICEINFO> records_;
    std::function<uint64_t(uint32_t)> waitForBootloader_;
    std::atomic<uint64_t> bootloader_{0};
    std::atomic<bool> quit_{false};
    std::atomic<size_t> quitAfter_{0};
    std::atomic<size_t> events_{0};
};

// A receiver (product 0x5B07) and its bootloader in the simulated world.
class BootloaderRig {
public:
    explicit BootloaderRig(sim::ReceiverBootloader::Options options = {}, uint16_t bootloaderPid = 0x5D07);
    ~BootloaderRig();

    // Plugs the receiver and offers it to the host: its handle.
    uint64_t StartReceiver();
    // Switches to the bootloader by hand and offers it: its handle.
    uint64_t StartBootloader();
    // The engine of a capability bit, aimed at the bootloader (handle) as a
    // recovery is, or at the receiver.
    std::unique_ptr<DFUProtocol> EngineForBootloader(uint32_t capability, uint64_t bootloader);
    std::unique_ptr<DFUProtocol> EngineForReceiver(uint32_t capability, uint64_t receiver);
    // Runs the engine as the worker does: the image made and handed to it,
    // then initialise, execute, uninitialise, or the recovery after the
    // first failure.
    DJ_STATUS Run(DFUProtocol& engine, const Data& image, const Data* signature = nullptr);

    DFUTimes times;
    ReceiverRig rig;
    EngineHost host{rig.host};
    std::shared_ptr<sim::ReceiverBootloader> bootloader;
};

}  // namespace didid_test
