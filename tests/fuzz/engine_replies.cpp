// The receiver's HID bootloader engines against a bootloader whose replies
// are the input: a bootloader node on the simulated HID stack (its device
// object started as the enumerator starts it: the version text) and one of
// the three HID engines aimed at it as a recovery is, run as the update
// worker runs it (the image parsed and handed to it, initialise: the device
// information and the erase, execute: the lines, the signature when there is
// one and the held first byte, uninitialise, or the recovery after a
// failure), then its reading of the bootloader's firmware. The worker's quit
// event comes when the input says so.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CDFUPureHid.h"
#include "DFUConfiguration.h"
#include "DFUFactory.h"
#include "DFUSettings.h"
#include "FuzzReceivers.h"
#include "FuzzReportModel.h"
#include "FuzzSupport.h"
#include "ReceiverHost.h"
#include "sim/receiver/ReceiverBootloader.h"

using namespace didid_test;
using Millis = std::chrono::milliseconds;

namespace {

constexpr std::uint32_t kEngines[] = {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL};
constexpr std::uint32_t kTimeoutMs = 15;
constexpr Millis kSettleLimit{100};

// A sound image: two 16-byte lines at 0 and 16, then the end record.
constexpr char kImage[] =
    ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
    ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
    ":00000001FF\r\n";

HidWorld* world = nullptr;

// The worker's part: devices from the host, the quit event from the input.
class Host : public IDFUEngineHost {
public:
    Host(TestHost& host, fuzz::FuzzReportModel& model) : host_(host), model_(model) {}
    CDevice* GetDevice(std::uint64_t handle) override { return host_.GetDevice(handle); }
    void ReleaseDevice(CDevice* device) override { host_.ReleaseDevice(device); }
    bool GetDeviceInfo(std::uint64_t handle, _DJ_DEVICEINFO* info) override
    {
        CDevice* device = host_.GetDevice(handle);
        if (!device)
            return false;
        *info = device->GetDeviceInfo();
        host_.ReleaseDevice(device);
        return true;
    }
    std::uint32_t CheckOnEvents(std::uint32_t, std::initializer_list<std::uint32_t> ids) override
    {
        const bool quit =
            model_.withInput([](FuzzedDataProvider& in) { return in.ConsumeIntegral<std::uint8_t>() == 0xA5; });
        std::uint32_t index = 0;
        for (std::uint32_t id : ids) {
            if (id == DFU_EVENT_QUIT && quit)
                return index;
            ++index;
        }
        return kTimedOut;
    }
    void Signal(DJ_EVENTTYPE, std::uint64_t, std::uint64_t) override {}
    std::uint64_t GetBootloaderHandle() override { return 0; }

private:
    TestHost& host_;
    fuzz::FuzzReportModel& model_;
};

SFirmware fileOf(const std::vector<std::uint8_t>& bytes)
{
    SFirmware file;
    file.size = static_cast<std::uint32_t>(bytes.size());
    file.data = std::make_unique<std::uint8_t[]>(bytes.size() + 1);
    if (!bytes.empty())
        std::memcpy(file.data.get(), bytes.data(), bytes.size());
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    fuzz::ShortReceiverTimes();
    DFUSettings& s = GetDFUSettings();
    s.DefaultMaxUSBEnumerationTimeInMS = s.commandTimeoutMs = s.leaveTimeoutMs = s.pageEraseTimeoutMs =
        s.heldLineTimeoutMs = s.firstByteTimeoutMs = s.firstByteSignedTimeoutMs = s.blockEraseTimeoutMs =
            s.openBlockTimeoutMs = s.closeTimeoutMs = s.closeSignedTimeoutMs = kTimeoutMs;
    s.versionPauseMs = s.recoveryPauseMs = s.statusPauseMs = 0;
    world = new HidWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::uint32_t capability = fuzz::Pick(in, kEngines);
    const bool signed_ = in.ConsumeBool();
    // 32-byte reports; a reply starts as its command does.
    fuzz::Dialect dialect = fuzz::ReceiverDialect();
    dialect.longReportId = -1;
    dialect.longLength = 32;
    fuzz::FuzzReportModel model(in, dialect);
    model.setSilenceCost(Millis(kTimeoutMs + 2));
    RecordingWorker worker;
    SetDFUWorker(&worker);
    {
        TestHost host;
        Host engineHost(host, model);
        auto shared = std::shared_ptr<fuzz::FuzzReportModel>(&model, [](fuzz::FuzzReportModel*) {});
        const std::uint64_t node = world->backend->plug(sim::ReceiverBootloader::spec(0x5D07), shared);
        IOHIDDeviceRef device = world->Device(node);
        CHidDevice* bootloader = device ? host.OfferBootloader(device) : nullptr;
        if (bootloader) {
            std::unique_ptr<DFUProtocol> engine = DFUFactory::MakeProtocol(capability, &engineHost, 0);
            engine->parentHandle = engine->targetHandle = bootloader->GetHandle();
            auto image = std::make_shared<ReceiverImage>();
            image->firmware = fileOf(std::vector<std::uint8_t>(kImage, kImage + sizeof kImage - 1));
            std::vector<std::uint8_t> signatureBytes(256);
            for (std::size_t i = 0; i < signatureBytes.size(); ++i)
                signatureBytes[i] = static_cast<std::uint8_t>(i * 7);
            if (signed_)
                image->signature = fileOf(signatureBytes);
            DJ_STATUS result = ParseReceiverImage(*image, engine->LineRules());
            if (result == DJ_SUCCESS)
                result = engine->SetImage(image);
            if (result == DJ_SUCCESS) {
                result = engine->InitializeDFU();
                if (result == DJ_SUCCESS)
                    result = engine->ExecuteDFU();
                if (result == DJ_SUCCESS)
                    result = engine->UninitializeDFU();
                if (result != DJ_SUCCESS)
                    engine->ExecuteRecoveryProcedure(result);
            }
            FirmwareVersion version;
            std::uint64_t handle = 0;
            engine->ReadDUDInfos(&version, &handle);
        }
        model.settle(Millis(2), kSettleLimit);
        for (std::uint64_t handle : host.Handles())
            host.RemoveDevice(handle);
        world->backend->unplug(node);
    }
    SetDFUWorker(nullptr);
    return 0;
}
