/*
 * Helpers for the receiver update engine tests. A global test environment gives the whole test
 * program a private HOME. Free functions load test images, cut them short, wrap bytes as firmware
 * and read the engine log. DFUTimes fixes the engine's time settings for one test and restores the
 * defaults afterwards. EngineHost answers device info from records the test sets before falling
 * back to the real host, and it can raise quit after a given number of signalled events.
 * BootloaderRig rebuilds the simulated receiver unit around a bootloader, makes engines aimed at
 * either mode, and Run drives one update through parse, image, initialize, execute, uninitialize
 * and, on failure, recovery.
 */
#include "EngineRig.h"

#include "DFUFactory.h"
#include "DJLogger.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace didid_test {

namespace {

// The test program's HOME: a folder of its own, so the engine log and the
// pending-update file never land in the user's.
class HomeFolder : public ::testing::Environment {
public:
    // Runs once before the first test, so every test and the engine's logger see the folder as
    // HOME. TearDown restores the old value before folder_ is removed with the environment.
    void SetUp() override { home_ = std::make_unique<ScopedEnv>("HOME", folder_.path().string()); }
    void TearDown() override { home_.reset(); }

private:
    TempFolder folder_;
    std::unique_ptr<ScopedEnv> home_;
};

// Registered during static initialization, before main runs the tests; googletest owns and deletes
// the environment. The variable exists only so the call is made.
[[maybe_unused]] ::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeFolder);

}  // namespace

Data ImageFile(const std::string& name)
{
    // A missing or empty image records a test failure but still returns the empty data, so the
    // calling test carries on.
    Data bytes = ReadFile((std::filesystem::path(RECEIVER_IMAGE_DIR) / name).string());
    if (bytes.empty())
        ADD_FAILURE() << "missing test image " << name;
    return bytes;
}

// Keeps the first lines lines of image.hex and appends an Intel HEX end-of-file record. For
// example, lines = 2 moves end just past the second newline.
Data ImageHead(size_t lines)
{
    const Data image = ImageFile("image.hex");
    std::string text(image.begin(), image.end());
    size_t end = 0;
    for (size_t i = 0; i < lines; ++i)
        end = text.find('\n', end) + 1;
    text = text.substr(0, end) + ":00000001FF\r\n";
    return Data(text.begin(), text.end());
}

SFirmware FirmwareOf(const Data& bytes, const char* name)
{
    SFirmware firmware;
    // Copies "UNK" with its terminator, four bytes in all.
    std::memcpy(firmware.prefix, "UNK", 4);
    firmware.size = uint32_t(bytes.size());
    // One spare byte, so an empty image still gets a buffer; size counts only the real bytes.
    firmware.data = std::make_unique<uint8_t[]>(bytes.size() + 1);
    if (!bytes.empty())
        std::memcpy(firmware.data.get(), bytes.data(), bytes.size());
    firmware.fileName = name;
    return firmware;
}

std::string EngineLogText()
{
    // A log that does not exist yet reads as empty text.
    std::ifstream in(DJLogger::Instance().EngineLogPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- DFUTimes ----

DFUTimes::DFUTimes()
{
    DFUSettings& s = GetDFUSettings();
    // Starts from the defaults, so nothing left by an earlier test carries over.
    s = DFUSettings{};
    s.DefaultMaxUSBEnumerationTimeInMS = 3000;
    for (DFUSetting* setting : AnsweredCommandTimes(s))
        *setting = kRoomyMs;
    // A command that is never answered runs out quickly instead of holding up the test.
    s.leaveTimeoutMs = 10;  // never answered
    s.DefaultMaxDFUAckTimeInMS = kLinkWaitMs;
    s.DefaultTotalAcceptableDelayInMS = kLinkWaitMs;
    s.DefaultPingDelayInMS = 2;
    s.DefaultMaxTimeRequiredForCRCInMS = 100;
    // Zero pauses between steps keep the runs short.
    s.versionPauseMs = 0;
    s.recoveryPauseMs = 0;
    s.statusPauseMs = 0;
}

// Restores the defaults so later tests do not inherit these times.
DFUTimes::~DFUTimes() { GetDFUSettings() = DFUSettings{}; }

// Short and Answered change only the answered command times, leaving the other settings made by
// the constructor.
void DFUTimes::Short()
{
    for (DFUSetting* setting : AnsweredCommandTimes(GetDFUSettings()))
        *setting = kShortMs;
}

void DFUTimes::Answered()
{
    for (DFUSetting* setting : AnsweredCommandTimes(GetDFUSettings()))
        *setting = kAnsweredMs;
}

// ---- events ----

std::vector<uint64_t> ParametersOf(const std::vector<Event>& events, DJ_EVENTTYPE type)
{
    // Parameters of the matching events, in the order they were signalled.
    std::vector<uint64_t> out;
    for (const Event& e : events)
        if (e.type == type)
            out.push_back(e.parameter);
    return out;
}

// ---- EngineHost ----

bool EngineHost::GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info)
{
    {
        // Records made with SetRecord take precedence over the host. The lock is released before
        // the host is asked.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find(handle);
        if (it != records_.end()) {
            *info = it->second;
            return true;
        }
    }
    CDevice* device = host_.GetDevice(handle);
    if (!device)
        return false;
    *info = device->GetDeviceInfo();
    // The device was acquired by GetDevice and is released once its info is copied.
    host_.ReleaseDevice(device);
    return true;
}

void EngineHost::SetRecord(uint64_t handle, const _DJ_DEVICEINFO& info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_[handle] = info;
}

uint32_t EngineHost::CheckOnEvents(uint32_t timeoutMs, std::initializer_list<uint32_t> ids)
{
    uint32_t index = 0;
    // When quit is pending, the result is the index of DFU_EVENT_QUIT in ids, checked before any
    // bootloader wait.
    for (uint32_t id : ids) {
        if (id == DFU_EVENT_QUIT && quit_)
            return index;
        ++index;
    }
    // Only a wait whose first id is the bootloader's arrival uses the callback. A found handle is
    // kept and index 0 reported.
    if (ids.size() > 0 && *ids.begin() == DFU_EVENT_BOOTLOADER_ARRIVED && waitForBootloader_) {
        if (const uint64_t handle = waitForBootloader_(timeoutMs)) {
            bootloader_ = handle;
            return 0;
        }
    }
    // Reached at once when there is no callback; timeoutMs is not waited out here.
    return kTimedOut;
}

void EngineHost::Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter)
{
    host_.Signal(event, handle, parameter);
    // With quitAfter_ = 3, the third signalled event raises quit, and the engine sees it at its
    // next CheckOnEvents.
    if (quitAfter_ != 0 && ++events_ >= quitAfter_)
        quit_ = true;
}

std::vector<Event> EngineHost::Events() const
{
    std::vector<Event> out;
    for (const Event& e : host_.Events())
        if (e.type == DJ_EVENT_DFU_MILESTONE || e.type == DJ_EVENT_DFU_PROGRESS)
            out.push_back(e);
    return out;
}

// ---- BootloaderRig ----

BootloaderRig::BootloaderRig(sim::ReceiverBootloader::Options options, uint16_t bootloaderPid)
    : bootloader(std::make_shared<sim::ReceiverBootloader>(options))
{
    bootloader->setVersionText("BOT03.02_B0009");
    sim::ReceiverUnit::Options unitOptions;
    unitOptions.receiverSpec = sim::ReceiverModel::spec(0x5B07, std::nullopt, rig.type);
    unitOptions.bootloaderSpec = sim::ReceiverBootloader::spec(bootloaderPid);
    unitOptions.switchDelay = Millis(2);
    unitOptions.updatedFirmware = sim::FirmwareRegisters{0x39, 0x05, 0x0040, 0, 0x03, 0x09};
    // The old unit is destroyed before the new one is made, so the two never exist at once.
    rig.unit.reset();
    rig.unit = std::make_unique<sim::ReceiverUnit>(rig.world.backend, rig.model, unitOptions, bootloader);
    // Gives 0 when the unit does not reach bootloader mode in time or the host refuses the device;
    // otherwise the bootloader's handle.
    host.SetBootloaderWait([this](uint32_t timeoutMs) -> uint64_t {
        if (!rig.unit->waitForMode(sim::ReceiverUnit::Mode::Bootloader, Millis(timeoutMs)))
            return 0;
        CHidDevice* device = rig.host.OfferBootloader(rig.world.Device(rig.unit->bootloaderId()));
        return device ? device->GetHandle() : 0;
    });
}

BootloaderRig::~BootloaderRig() = default;

uint64_t BootloaderRig::StartReceiver()
{
    CReceiver* receiver = rig.Start();
    return receiver ? receiver->GetHandle() : 0;
}

uint64_t BootloaderRig::StartBootloader()
{
    // Switches the unit directly, without an engine, and offers the bootloader to the host.
    rig.unit->enterBootloader();
    CHidDevice* device = rig.host.OfferBootloader(rig.world.Device(rig.unit->bootloaderId()));
    return device ? device->GetHandle() : 0;
}

std::unique_ptr<DFUProtocol> BootloaderRig::EngineForBootloader(uint32_t capability, uint64_t handle)
{
    auto engine = DFUFactory::MakeProtocol(capability, &host, 0);
    // An engine for the bootloader has it as both parent and target; an engine for the receiver
    // has it as device and target.
    engine->parentHandle = handle;
    engine->targetHandle = handle;
    return engine;
}

std::unique_ptr<DFUProtocol> BootloaderRig::EngineForReceiver(uint32_t capability, uint64_t receiver)
{
    auto engine = DFUFactory::MakeProtocol(capability, &host, 0);
    engine->deviceHandle = receiver;
    engine->targetHandle = receiver;
    return engine;
}

std::shared_ptr<const ReceiverImage> ImageOf(const DFUProtocol& engine, const Data& image, const Data* signature,
                                             DJ_STATUS* status)
{
    // The signature, when given, goes in under the name image.pkcs1. The image is parsed with the
    // line rules of the engine it is meant for.
    auto made = std::make_shared<ReceiverImage>();
    made->firmware = FirmwareOf(image);
    if (signature)
        made->signature = FirmwareOf(*signature, "image.pkcs1");
    const DJ_STATUS parsed = ParseReceiverImage(*made, engine.LineRules());
    if (status)
        *status = parsed;
    // On failure the caller gets nullptr, and the parse status through status when asked.
    return parsed == DJ_SUCCESS ? made : nullptr;
}

DJ_STATUS BootloaderRig::Run(DFUProtocol& engine, const Data& image, const Data* signature)
{
    DJ_STATUS r = DJ_SUCCESS;
    const std::shared_ptr<const ReceiverImage> parsed = ImageOf(engine, image, signature, &r);
    if (r != DJ_SUCCESS)
        return r;
    // A parse or SetImage failure returns without recovery. Recovery is attempted only once
    // InitializeDFU, ExecuteDFU or UninitializeDFU has failed, and its status replaces the
    // failure.
    if ((r = engine.SetImage(parsed)) != DJ_SUCCESS)
        return r;
    r = engine.InitializeDFU();
    if (r == DJ_SUCCESS)
        r = engine.ExecuteDFU();
    if (r == DJ_SUCCESS)
        r = engine.UninitializeDFU();
    if (r != DJ_SUCCESS)
        r = engine.ExecuteRecoveryProcedure(r);
    return r;
}

}  // namespace didid_test
