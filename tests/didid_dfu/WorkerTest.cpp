// Receiver updates end to end, as the application runs them: DJ_Initialize,
// DJ_ForceDFU and DJ_DFUAction, the update worker with its threads, the
// enumerator that sees the receiver leave and its bootloader arrive, the
// engines, and the client's callback. The receiver R turns into its
// bootloader B and comes back as R' with the new firmware.
#include "CDFU.h"
#include "CDevice.h"
#include "DFUConfiguration.h"
#include "DJLogger.h"
#include "EngineRig.h"
#include "LibraryRig.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace didid_test;
using Fault = sim::ReceiverBootloader::Fault;
using Image = sim::ReceiverBootloader::Image;

namespace {

constexpr uint16_t kReceiverPid = 0x5B07;
constexpr uint8_t kWrite = 0x20, kLeave = 0x70, kInfo = 0x80, kErasePage = 0x30;

// The block command's operations (its data byte 0).
constexpr int kEraseAll = 0, kCommit = 1, kClose = 3;

std::string ImagePath(const char* name) { return (std::filesystem::path(RECEIVER_IMAGE_DIR) / name).string(); }

// A receiver family of each engine: its firmware major and its bootloader.
struct Family {
    uint32_t capability;
    uint8_t major;
    uint16_t bootloaderPid;
};

Family FamilyOf(uint32_t capability)
{
    switch (capability) {
        case DFU_CAP_PURE_HID:
            return {capability, 0x12, 0x5D01};
        case DFU_CAP_WENDLE_HID:
            return {capability, 0x13, 0x5D04};
        default:
            return {DFU_CAP_MINTRA_BRASSEL, 0x39, 0x5D07};
    }
}

const char* NameOf(uint32_t capability)
{
    switch (capability) {
        case DFU_CAP_PURE_HID:
            return "HID";
        case DFU_CAP_WENDLE_HID:
            return "Wendle";
        default:
            return "Mintra Brassel";
    }
}

// The library with its update worker over one receiver of an engine's family.
class UpdateWorld {
public:
    struct Options {
        uint32_t capability;
        bool signedImages = false;
        bool bootloaderAppears = true;
        std::vector<uint8_t> paired = {};  // HID++ 1.0 devices at these indexes
        uint8_t major = 0;                 // the receiver's firmware major (0: the family's)
        bool backAfterLeave = true;        // false: nothing comes back after the bootloader is left
    };

    explicit UpdateWorld(Options options) : family(FamilyOf(options.capability))
    {
        SetDFUWorker(nullptr);  // DJ_Initialize makes the real one
        sim::ReceiverBootloader::Options bootloaderOptions;
        bootloaderOptions.protocol = options.capability == DFU_CAP_PURE_HID ? sim::ReceiverBootloader::Protocol::Hid
                                                                            : sim::ReceiverBootloader::Protocol::Block;
        bootloaderOptions.signedImages = options.signedImages;
        bootloaderOptions.expectedImage = ImageFile("image.bin");
        bootloader = std::make_shared<sim::ReceiverBootloader>(bootloaderOptions);
        bootloader->setVersionText("BOT03.02_B0009");
        sim::ReceiverModel::Options receiverOptions;
        receiverOptions.type = DJ_WIRELESS_GAMING_AMBREL;
        receiverOptions.lockSecond = Millis(10);
        receiverOptions.firmware.major = options.major != 0 ? options.major : family.major;
        auto model = std::make_shared<sim::ReceiverModel>(receiverOptions);
        for (uint8_t index : options.paired)
            model->pair(index, sim::PairedDevice::hidpp10Device());
        sim::ReceiverUnit::Options unitOptions;
        unitOptions.receiverSpec = sim::ReceiverModel::spec(kReceiverPid, std::nullopt, DJ_WIRELESS_GAMING_AMBREL);
        unitOptions.bootloaderSpec = sim::ReceiverBootloader::spec(family.bootloaderPid);
        unitOptions.switchDelay = Millis(5);
        unitOptions.bootloaderGap = Millis(5);
        unitOptions.bootloaderAppears = options.bootloaderAppears;
        unitOptions.backAfterLeave = options.backAfterLeave;
        unitOptions.updatedFirmware = sim::FirmwareRegisters{family.major, 0x05, 0x0040, 0, 0x03, 0x09};
        world.units.push_back(std::make_unique<sim::ReceiverUnit>(world.backend, model, unitOptions, bootloader));
        unit = world.units.back().get();
        unit->plug();
        EXPECT_EQ(world.Initialize(), DJ_SUCCESS);
        receiver = world.HandleOf(kReceiverPid);
        EXPECT_NE(receiver, 0u);
        EXPECT_NE(dynamic_cast<CDFU*>(&GetDFUWorker()), nullptr);
        for (uint8_t index : options.paired)
            EXPECT_NE(world.Paired(receiver, index), 0u);
    }

    DJ_STATUS Force(uint64_t handle, const char* image = "image.hex", const char* signature = nullptr)
    {
        const std::string imagePath = ImagePath(image);
        const std::string signaturePath = signature ? ImagePath(signature) : "";
        return DJ_ForceDFU(handle, 1, 0, imagePath.c_str(), 0, signature ? signaturePath.c_str() : nullptr);
    }

    // The status that ended the update of the handle (nullopt: none came in time).
    std::optional<uint64_t> Result(uint64_t handle, Millis limit = Millis(30000))
    {
        return world.client.FinalStatus(handle, limit);
    }

    // The first device of the kind whose arrival the client saw, other than
    // `other` (0: none came in time).
    uint64_t WaitForArrival(uint32_t devType, uint64_t other = 0)
    {
        uint64_t handle = 0;
        WaitUntil([&] {
            for (const Recorded& r : world.client.All())
                if (r.event.type == DJ_EVENT_DEVICE_ARRIVAL && r.info.DevType == devType && r.event.handle != other) {
                    handle = r.event.handle;
                    return true;
                }
            return false;
        });
        return handle;
    }
    uint64_t WaitForBootloader(uint64_t other = 0) { return WaitForArrival(DJ_DEVICETYPE_HID_BOOTLOADER, other); }
    uint64_t WaitForReceiver(uint64_t other) { return WaitForArrival(DJ_DEVICETYPE_RECEIVER, other); }
    // The bootloaders the client saw arrive, in order.
    std::vector<uint64_t> BootloaderArrivals() const
    {
        std::vector<uint64_t> handles;
        for (const Recorded& r : world.client.All())
            if (r.event.type == DJ_EVENT_DEVICE_ARRIVAL && r.info.DevType == DJ_DEVICETYPE_HID_BOOTLOADER)
                handles.push_back(r.event.handle);
        return handles;
    }

    size_t Count(DJ_EVENTTYPE type, uint64_t handle) const
    {
        const auto events = world.client.Events(type);
        return size_t(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.handle == handle; }));
    }

    DFUTimes times;  // outlives the library
    LibraryWorld world;
    Family family;
    std::shared_ptr<sim::ReceiverBootloader> bootloader;
    sim::ReceiverUnit* unit = nullptr;
    uint64_t receiver = 0;
};

::testing::AssertionResult FlashHolds(const sim::Bytes& flash, const Data& binary)
{
    for (size_t i = 0; i < flash.size(); ++i) {
        const uint8_t expected = i < binary.size() ? binary[i] : 0xFF;
        if (flash[i] != expected)
            return ::testing::AssertionFailure() << "flash byte " << i;
    }
    return ::testing::AssertionSuccess();
}

size_t CountOf(const std::vector<uint8_t>& wanted, const std::vector<sim::Bytes>& commands)
{
    return size_t(std::count_if(commands.begin(), commands.end(), [&](const sim::Bytes& c) {
        return std::find(wanted.begin(), wanted.end(), c[0]) != wanted.end();
    }));
}

// The receiver's firmware version reads from the device at the index
// (register 0xF1; parameter 1 is the first read, 4 the last).
size_t VersionReads(const sim::ReceiverModel& receiver, uint8_t index, uint8_t parameter)
{
    size_t n = 0;
    for (const sim::RegisterAccess& a : receiver.accesses())
        n += a.deviceIndex == index && a.address == 0xF1 && !a.params.empty() && a.params[0] == parameter;
    return n;
}

// A client's main thread: the callback hands it each event and waits until
// it was handled there (a synchronous dispatch).
class MainThread {
public:
    explicit MainThread(std::function<void(const Event&)> handle) : handle_(std::move(handle))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~MainThread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // From inside the callback: false when the event was not handled within the bound.
    bool Dispatch(const Event& event, Millis bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = ++queued_;
        queue_.push_back(event);
        changed_.notify_all();
        return changed_.wait_for(lock, bound, [&] { return handled_ >= ticket; });
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            const Event event = queue_.front();
            queue_.pop_front();
            lock.unlock();
            handle_(event);
            lock.lock();
            ++handled_;
            changed_.notify_all();
        }
    }

    std::function<void(const Event&)> handle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> queue_;
    uint64_t queued_ = 0, handled_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// A file whose record has a wrong checksum digit.
std::string WriteBadImage(const TempFolder& folder)
{
    const Data image = ImageFile("image.hex");
    std::string text(image.begin(), image.end());
    text[text.find('\r', 100) - 1] ^= 1;
    WriteFile(folder / "bad.hex", Data(text.begin(), text.end()));
    return folder / "bad.hex";
}

}  // namespace

// Each engine, unsigned and signed, from the receiver: the client sees the
// update begin, the bootloader arrive, the milestones and the progress, the
// end, the receiver's held-back removal once, and the receiver come back with
// the new firmware; the flash holds the image.
TEST(ReceiverUpdate, FromTheReceiver)
{
    const Data binary = ImageFile("image.bin");
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL}) {
        for (const char* signature : {"", "signature256.bin", "signature300.bin"}) {
            SCOPED_TRACE(std::string(NameOf(capability)) + " " + signature);
            const bool signed_ = *signature != '\0';
            UpdateWorld u({capability, signed_});
            const uint64_t r = u.receiver;
            u.world.client.Clear();
            ASSERT_EQ(u.Force(r, "image.hex", signed_ ? signature : nullptr), DJ_SUCCESS);
            ASSERT_EQ(u.Result(r), uint64_t(DJ_DFU_SUCCEEDED));
            ASSERT_EQ(u.BootloaderArrivals().size(), 1u);
            const uint64_t b = u.BootloaderArrivals()[0];
            const uint64_t again = u.WaitForReceiver(r);
            ASSERT_NE(again, 0u);
            EXPECT_TRUE(WaitUntil([&] { return u.world.Info(again).FW[0] == 'R'; }));
            char fw[80];
            std::snprintf(fw, sizeof fw, "RQR_%03x_005_00040", u.family.major);
            EXPECT_STREQ(u.world.Info(again).FW, fw);
            EXPECT_TRUE(u.world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL, 2));  // R, and B after it left

            const auto events = u.world.client.Events();
            const size_t initiated = IndexOfEvent(events, DJ_EVENT_DFU_STATUS_CHANGED, r, DJ_DFU_INITIATED);
            const size_t m5 = IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, r, 5);
            const size_t bArrives = IndexOfEvent(events, DJ_EVENT_DEVICE_ARRIVAL, b);
            const size_t m6 = IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, r, 6);
            const size_t m1 = IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, r, 1);
            const size_t progress = IndexOfEvent(events, DJ_EVENT_DFU_PROGRESS, r);
            const size_t m3 = IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, r, 3);
            const size_t m8 = IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, r, 8);
            const size_t succeeded = IndexOfEvent(events, DJ_EVENT_DFU_STATUS_CHANGED, r, DJ_DFU_SUCCEEDED);
            const size_t rLeaves = IndexOfEvent(events, DJ_EVENT_DEVICE_REMOVAL, r);
            const size_t rAgain = IndexOfEvent(events, DJ_EVENT_DEVICE_ARRIVAL, again);
            const std::vector<size_t> order{initiated, m5, bArrives, m6, m1, progress, m3, m8, succeeded, rLeaves};
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos)
                << ::testing::PrintToString(order);
            EXPECT_LT(m8, rAgain);
            EXPECT_LT(rAgain, succeeded);  // the receiver back decides the end
            EXPECT_EQ(u.Count(DJ_EVENT_DEVICE_REMOVAL, r), 1u);
            EXPECT_EQ(u.Count(DJ_EVENT_DFU_MILESTONE, r), 5u);
            std::vector<uint64_t> percents = Progress(events);
            ASSERT_FALSE(percents.empty());
            EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
            EXPECT_EQ(percents.back(), 100u);

            EXPECT_TRUE(FlashHolds(u.bootloader->flash(), binary));
            EXPECT_TRUE(u.bootloader->erased(0, 0xFFFF));
            EXPECT_TRUE(u.bootloader->violations().empty());
            EXPECT_EQ(u.bootloader->commands().back()[0], kLeave);
            EXPECT_EQ(u.unit->receiver->bootloaderRequests(), 1u);
        }
    }
}

// An update asked for the bootloader itself, as after a failed one.
TEST(ReceiverUpdate, FromTheBootloader)
{
    UpdateWorld u({DFU_CAP_MINTRA_BRASSEL, true});
    u.unit->enterBootloader();
    const uint64_t b = u.WaitForBootloader();
    ASSERT_NE(b, 0u);
    EXPECT_EQ(u.world.Info(b).ModelID, 0x2F5A5D07u);
    u.world.client.Clear();
    ASSERT_EQ(u.Force(b, "image.hex", "signature300.bin"), DJ_SUCCESS);
    ASSERT_EQ(u.Result(b), uint64_t(DJ_DFU_SUCCEEDED));
    const uint64_t again = u.WaitForReceiver(u.receiver);
    ASSERT_NE(again, 0u);
    EXPECT_TRUE(WaitUntil([&] { return std::string(u.world.Info(again).FW) == "RQR_039_005_00040"; }));
    EXPECT_TRUE(u.world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL, 1));
    const auto events = u.world.client.Events();
    EXPECT_EQ(u.Count(DJ_EVENT_DEVICE_REMOVAL, b), 1u);
    EXPECT_EQ(MilestonesOf(events), (std::vector<uint64_t>{5, 6, 1, 3, 8}));
    for (const Event& e : events) {
        if (e.type == DJ_EVENT_DFU_MILESTONE || e.type == DJ_EVENT_DFU_PROGRESS) {
            EXPECT_EQ(e.handle, b);
        }
    }
    EXPECT_TRUE(FlashHolds(u.bootloader->flash(), ImageFile("image.bin")));
    EXPECT_EQ(u.unit->receiver->bootloaderRequests(), 0u);
}

TEST(ReceiverUpdate, BootloaderThatNeverAppears)
{
    UpdateWorld u({DFU_CAP_PURE_HID, false, false});
    GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS = 200;
    u.world.client.Clear();
    ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
    EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_FAILED));
    EXPECT_EQ(u.world.Info(u.receiver).DevType, uint32_t(DJ_DEVICETYPE_RECEIVER));  // still there
    EXPECT_EQ(u.world.client.Count(DJ_EVENT_DEVICE_REMOVAL), 0u);
    EXPECT_EQ(u.unit->receiver->bootloaderRequests(), 1u);
    EXPECT_EQ(u.world.Enumerator().GetSuppressedRemoval(), 0u);
    EXPECT_EQ(u.world.Enumerator().GetBootloaderWait(), 0u);
}

// A download that stops: the bootloader comes back and stays, and the next
// attempt, from it, succeeds.
TEST(ReceiverUpdate, FailedDownloadThenRetry)
{
    const struct {
        const char* name;
        uint32_t capability;
        Fault::Kind kind;
        uint8_t command;
    } cases[] = {
        {"HID, no reply", DFU_CAP_PURE_HID, Fault::Kind::Silence, kWrite},
        {"HID, another reply", DFU_CAP_PURE_HID, Fault::Kind::WrongEcho, kWrite},
        {"Mintra Brassel, no reply", DFU_CAP_MINTRA_BRASSEL, Fault::Kind::Silence, 0xC0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld u({c.capability});
        DFUTimes::Short();
        Fault fault;
        fault.command = c.command;
        fault.kind = c.kind;
        fault.occurrence = 700;
        u.bootloader->addFault(fault);
        ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
        EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_FAILED));
        EXPECT_TRUE(WaitUntil([&] { return u.Count(DJ_EVENT_DEVICE_REMOVAL, u.receiver) == 1; }));
        ASSERT_TRUE(WaitUntil([&] { return u.BootloaderArrivals().size() == 2; }));
        const uint64_t first = u.BootloaderArrivals()[0];
        const uint64_t back = u.BootloaderArrivals()[1];
        EXPECT_TRUE(WaitUntil([&] { return u.Count(DJ_EVENT_DEVICE_REMOVAL, first) == 1; }));
        ASSERT_NE(back, 0u);
        EXPECT_EQ(u.world.Info(back).DevType, uint32_t(DJ_DEVICETYPE_HID_BOOTLOADER));

        u.bootloader->clearFaults();
        DFUTimes roomy;
        u.world.client.Clear();
        ASSERT_EQ(u.Force(back), DJ_SUCCESS);
        EXPECT_EQ(u.Result(back), uint64_t(DJ_DFU_SUCCEEDED));
        EXPECT_NE(u.WaitForReceiver(u.receiver), 0u);
        EXPECT_TRUE(FlashHolds(u.bootloader->flash(), ImageFile("image.bin")));
        EXPECT_TRUE(u.bootloader->violations().empty());
    }
}

// The bootloader unplugged in the middle of the image: the update fails at
// once, not line by line at the command time, and after plugging it in again
// a retry succeeds.
TEST(ReceiverUpdate, UnpluggedMidImage)
{
    UpdateWorld u({DFU_CAP_PURE_HID});
    u.unit->enterBootloader();
    const uint64_t b = u.WaitForBootloader();
    ASSERT_NE(b, 0u);
    sim::hid::TransportFaults faults;
    faults.unplugAfterWrites = 400;
    u.world.backend->setFaults(u.unit->bootloaderId(), faults);
    DFUTimes::Answered();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(u.Force(b), DJ_SUCCESS);
    EXPECT_EQ(u.Result(b), uint64_t(DJ_DFU_FAILED));
    // 400 round trips, then the write that unplugged it ends with the device:
    // its command time is not waited out, nor that of any line left.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kUnnoticedUnplugBound);
    EXPECT_TRUE(WaitUntil([&] { return u.Count(DJ_EVENT_DEVICE_REMOVAL, b) == 1; }));

    u.unit->unplug();
    u.unit->enterBootloader();
    const uint64_t again = u.WaitForBootloader(b);
    ASSERT_NE(again, 0u);
    DFUTimes times;
    DFUTimes::Answered();
    ASSERT_EQ(u.Force(again), DJ_SUCCESS);
    EXPECT_EQ(u.Result(again), uint64_t(DJ_DFU_SUCCEEDED));
    EXPECT_TRUE(FlashHolds(u.bootloader->flash(), ImageFile("image.bin")));
}

// An update reads each of its files once, into the image its engine writes:
// the image file overwritten once the engine has begun (its first milestone)
// is not read again, and the flash holds what was read.
TEST(ReceiverUpdate, ReadsEachFileOnce)
{
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL}) {
        SCOPED_TRACE(NameOf(capability));
        TempFolder folder;  // files of the test's own: no other program opens them
        const std::string image = folder / "image.hex";
        const std::string signature = folder / "image.pkcs1";
        WriteFile(image, ImageFile("image.hex"));
        WriteFile(signature, ImageFile("signature300.bin"));
        OpenCounter imageOpens(image), signatureOpens(signature);
        ASSERT_TRUE(imageOpens.Watching());
        ASSERT_TRUE(signatureOpens.Watching());
        UpdateWorld u({capability, true});
        std::atomic<size_t> opensBefore{0};
        u.world.client.SetHook([&](const Event& e) {
            if (e.type != DJ_EVENT_DFU_MILESTONE || e.parameter != DFU_MILESTONE_BOOTLOADER_INIT)
                return;
            opensBefore = imageOpens.Opens();
            WriteFile(image, ImageHead(20));  // a sound image of other bytes
        });
        ASSERT_EQ(DJ_ForceDFU(u.receiver, 1, 0, image.c_str(), 0, signature.c_str()), DJ_SUCCESS);
        ASSERT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_SUCCEEDED));
        u.world.client.SetHook(nullptr);
        EXPECT_EQ(opensBefore.load(), 1u);
        EXPECT_EQ(imageOpens.Opens(), 2u);  // the update's read and the test's own write
        EXPECT_EQ(signatureOpens.Opens(), 1u);
        EXPECT_TRUE(FlashHolds(u.bootloader->flash(), ImageFile("image.bin")));
        EXPECT_TRUE(u.bootloader->violations().empty());
    }
}

// A bad file is refused before anything is sent: the receiver stays as it
// is, the bootloader is not erased.
TEST(ReceiverUpdate, BadFile)
{
    TempFolder folder;
    const std::string bad = WriteBadImage(folder);
    {
        SCOPED_TRACE("from the receiver");
        UpdateWorld u({DFU_CAP_PURE_HID});
        u.world.client.Clear();
        ASSERT_EQ(DJ_ForceDFU(u.receiver, 1, 0, bad.c_str(), 0, nullptr), DJ_SUCCESS);
        EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_FAILED));
        EXPECT_EQ(u.unit->receiver->bootloaderRequests(), 0u);
        EXPECT_EQ(u.unit->mode(), sim::ReceiverUnit::Mode::Receiver);
        EXPECT_EQ(u.world.client.Count(DJ_EVENT_DEVICE_REMOVAL), 0u);
        EXPECT_NE(EngineLogText().find("Firmware file refused: bad record checksum"), std::string::npos);
    }
    {
        SCOPED_TRACE("from the bootloader");
        UpdateWorld u({DFU_CAP_WENDLE_HID});
        // The status pass after the first enumeration has read the receiver's
        // version (after its start): no later pass asks the bootloader for its
        // version while the updates are refused.
        ASSERT_TRUE(WaitUntil([&] { return VersionReads(*u.unit->receiver, 0xFF, 4) >= 2; }));
        u.unit->enterBootloader();
        const uint64_t b = u.WaitForBootloader();
        ASSERT_NE(b, 0u);
        u.bootloader->clearRecord();
        ASSERT_EQ(DJ_ForceDFU(b, 1, 0, bad.c_str(), 0, nullptr), DJ_SUCCESS);
        EXPECT_EQ(u.Result(b), uint64_t(DJ_DFU_FAILED));
        EXPECT_TRUE(u.bootloader->commands().empty());
        u.world.client.Clear();
        EXPECT_EQ(u.world.Info(b).DevType, uint32_t(DJ_DEVICETYPE_HID_BOOTLOADER));
        // A signature that is too short is refused the same way.
        const std::string shortSignature = folder / "short.pkcs1";
        WriteFile(shortSignature, Data(15, 1));
        const std::string good = ImagePath("image.hex");
        ASSERT_EQ(DJ_ForceDFU(b, 1, 0, good.c_str(), 0, shortSignature.c_str()), DJ_SUCCESS);
        EXPECT_EQ(u.Result(b), uint64_t(DJ_DFU_FAILED));
        EXPECT_NE(EngineLogText().find("Signature file refused: 15 bytes"), std::string::npos);
        EXPECT_TRUE(u.bootloader->commands().empty());
    }
}

// A signature file of 16, 128 or 255 bytes holds 1, 8 or 15 whole lines: the
// check takes it, and the update of each engine writes every one of its
// lines, from the receiver, whatever the bootloader makes of them at its end
// (this one wants 256 bytes: it runs no image, and comes back).
TEST(ReceiverUpdate, EveryWholeLineOfAShortSignatureIsWritten)
{
    TempFolder folder;
    const std::string image = ImagePath("image.hex");
    const Data whole = ImageFile("signature300.bin");
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_MINTRA_BRASSEL}) {
        for (const size_t size : {16, 128, 255}) {
            SCOPED_TRACE(std::string(NameOf(capability)) + " " + std::to_string(size) + " bytes");
            const std::string signature = folder / ("s" + std::to_string(size) + ".pkcs1");
            WriteFile(signature, Data(whole.begin(), whole.begin() + ptrdiff_t(size)));
            UpdateWorld u({capability, true});
            EXPECT_EQ(DJ_CheckFirmwareFiles(u.receiver, image.c_str(), signature.c_str()), DJ_SUCCESS);
            u.world.client.Clear();
            ASSERT_EQ(DJ_ForceDFU(u.receiver, 1, 0, image.c_str(), 0, signature.c_str()), DJ_SUCCESS);
            EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_FAILED));
            const size_t lines = size / 16;
            EXPECT_EQ(u.bootloader->signature(), Data(whole.begin(), whole.begin() + ptrdiff_t(lines * 16)));
            EXPECT_EQ(
                CountOf({capability == DFU_CAP_PURE_HID ? uint8_t(0xC0) : uint8_t(0xE0)}, u.bootloader->commands()),
                lines);
            EXPECT_TRUE(FlashHolds(u.bootloader->flash(), ImageFile("image.bin")));
            EXPECT_EQ(u.BootloaderArrivals().size(), 2u);  // back after it was left: it runs no image
        }
    }
}

// The bootloader tells no window: nothing fits, the update fails (11) before
// anything is erased.
TEST(ReceiverUpdate, NoWindow)
{
    UpdateWorld u({DFU_CAP_PURE_HID});
    DFUTimes::Short();
    Fault fault;
    fault.command = kInfo;
    u.bootloader->addFault(fault);
    ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
    EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_FAILED));
    const auto commands = u.bootloader->commands();
    EXPECT_EQ(CountOf({kWrite}, commands), 0u);
    EXPECT_EQ(CountOf({kErasePage}, commands), 0u);
    EXPECT_NE(EngineLogText().find("no line inside the window 0000-0000"), std::string::npos);
}

// What comes back once the bootloader was left decides the end: the receiver
// (the bootloader ran the image) succeeded; the bootloader again (it refused
// the image: a signed one without its signature, or an image it does not
// run) failed, and the bootloader's record tells it; nothing, as before, succeeded.
TEST(ReceiverUpdate, WhatComesBackDecidesTheEnd)
{
    const struct {
        const char* name;
        UpdateWorld::Options options;
        bool otherImage;  // the bootloader runs another image than the one sent
        DJ_DFUSTATUS status;
    } cases[] = {
        {"HID, signed, no signature", {DFU_CAP_PURE_HID, true}, false, DJ_DFU_FAILED},
        {"HID, an image it does not run", {DFU_CAP_PURE_HID}, true, DJ_DFU_FAILED},
        {"Mintra Brassel, signed, no signature", {DFU_CAP_MINTRA_BRASSEL, true}, false, DJ_DFU_FAILED},
        {"Wendle, an image it does not run", {DFU_CAP_WENDLE_HID}, true, DJ_DFU_FAILED},
        {"nothing comes back", {DFU_CAP_WENDLE_HID, false, true, {}, 0, false}, false, DJ_DFU_SUCCEEDED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld u(c.options);
        if (c.otherImage) {
            auto options = u.bootloader->options();
            options.expectedImage->at(100) ^= 1;
            u.bootloader->setOptions(options);
        }
        // Every command is answered, and the bootloader surely arrives. Only
        // where nothing comes back once it was left is that wait sat out:
        // elsewhere the device's arrival ends it, however late a loaded
        // machine brings it.
        DFUTimes::Answered();
        GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS = 30000;
        if (c.status == DJ_DFU_SUCCEEDED)
            u.world.client.SetHook([](const Event& e) {
                if (e.type == DJ_EVENT_DFU_MILESTONE && e.parameter == DFU_MILESTONE_BOOTLOADER_LEFT)
                    GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS = 1000;
            });
        u.world.client.Clear();
        ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
        EXPECT_EQ(u.Result(u.receiver), uint64_t(c.status));
        u.world.client.SetHook(nullptr);
        // The receiver's removal, held back, comes after the end.
        EXPECT_TRUE(WaitUntil([&] { return u.Count(DJ_EVENT_DEVICE_REMOVAL, u.receiver) == 1; }));
        const auto events = u.world.client.Events();
        const size_t end = IndexOfEvent(events, DJ_EVENT_DFU_STATUS_CHANGED, u.receiver, c.status);
        EXPECT_EQ(MilestonesOf(events), (std::vector<uint64_t>{5, 6, 1, 3, 8}));
        EXPECT_LT(end, IndexOfEvent(events, DJ_EVENT_DEVICE_REMOVAL, u.receiver));
        // Each part of the image answered as taken and the bootloader back:
        // the end tells a refusal.
        DJ_DFUEND ended{};
        ASSERT_EQ(DJ_GetDFUEnd(&ended), DJ_SUCCESS);
        EXPECT_EQ(ended.handle, u.receiver);
        EXPECT_EQ(ended.status, uint32_t(c.status));
        EXPECT_EQ(ended.imageRefused, c.status == DJ_DFU_FAILED ? 1u : 0u);
        const std::vector<uint64_t> bootloaders = u.BootloaderArrivals();
        if (c.status == DJ_DFU_FAILED) {
            ASSERT_EQ(bootloaders.size(), 2u);
            EXPECT_LT(IndexOfEvent(events, DJ_EVENT_DEVICE_ARRIVAL, bootloaders[1]), end);
            EXPECT_EQ(u.world.Info(bootloaders[1]).DFUStatus, uint32_t(DJ_DFU_FAILED));
            EXPECT_NE(EngineLogText().find("The bootloader came back"), std::string::npos);
        } else {
            EXPECT_EQ(bootloaders.size(), 1u);
            EXPECT_EQ(u.unit->mode(), sim::ReceiverUnit::Mode::Away);
        }
    }
}

// The end tells a refusal of the image only when the bootloader refused it
// after answering every part of it as taken: its closing command (the first
// byte, for the HID command set) answered with another reply. A transfer
// whose answers were not all had (a line or a commit unanswered, the
// bootloader pulled out, the close or the erase taken as done unanswered)
// fails without one, also where the bootloader would refuse the image
// after it (the image it runs is another): nothing it said tells that. The
// bootloader holds no image it runs, and stays or comes back (unless it was
// pulled out).
TEST(ReceiverUpdate, TheEndTellsARefusalOnlyFromTheBootloadersAnswers)
{
    const struct {
        const char* name;
        uint32_t capability;
        std::optional<Fault> fault;  // of the bootloader
        int unplugAfterWrites;       // the bootloader pulled out (0: never)
        bool otherImage;             // the bootloader runs another image than the one sent
        bool silence;                // the fault is a silence: short command times
        bool refused;
    } cases[] = {
        {"Mintra Brassel, a line of a middle block unanswered", DFU_CAP_MINTRA_BRASSEL,
         Fault::On(0xC0, Fault::Kind::Silence, 700), 0, false, true, false},
        {"Wendle, the commit of a middle block unanswered", DFU_CAP_WENDLE_HID,
         Fault::On(0xD0, Fault::Kind::Silence, 100, -1, kCommit), 0, false, true, false},
        {"Mintra Brassel, pulled out mid-image", DFU_CAP_MINTRA_BRASSEL, std::nullopt, 700, false, false, false},
        {"Mintra Brassel, the close unanswered, the image not run", DFU_CAP_MINTRA_BRASSEL,
         Fault::On(0xD0, Fault::Kind::Silence, 0, -1, kClose), 0, true, true, false},
        {"Wendle, the erase unanswered, the image not run", DFU_CAP_WENDLE_HID,
         Fault::On(0xD0, Fault::Kind::Silence, 0, -1, kEraseAll), 0, true, true, false},
        {"HID, a line unanswered", DFU_CAP_PURE_HID, Fault::On(kWrite, Fault::Kind::Silence, 700), 0, false, true,
         false},
        {"Mintra Brassel, the close refused", DFU_CAP_MINTRA_BRASSEL,
         Fault::On(0xD0, Fault::Kind::WrongEcho, 0, -1, kClose), 0, true, false, true},
        {"HID, the first byte refused", DFU_CAP_PURE_HID, Fault::On(kWrite, Fault::Kind::WrongEcho, 0, 0x0000), 0, true,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld u({c.capability});
        if (c.otherImage) {
            auto options = u.bootloader->options();
            options.expectedImage->at(100) ^= 1;
            u.bootloader->setOptions(options);
        }
        if (c.fault)
            u.bootloader->addFault(*c.fault);
        if (c.unplugAfterWrites) {
            sim::hid::TransportFaults faults;
            faults.unplugAfterWrites = c.unplugAfterWrites;
            u.unit->setNextBootloaderFaults(faults);
        }
        // A silence costs a short command time; every other command is
        // answered, however late a loaded machine brings the answer. An end
        // answered with another reply is taken once its wait for an echo is
        // over: a roomy one.
        if (c.silence) {
            DFUTimes::Short();
        } else {
            DFUTimes::Answered();
            DFUSettings& s = GetDFUSettings();
            s.closeTimeoutMs = s.closeSignedTimeoutMs = s.firstByteTimeoutMs = s.firstByteSignedTimeoutMs =
                DFUTimes::kRoomyMs;
        }
        GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS = 30000;
        ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
        EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_FAILED));
        DJ_DFUEND ended{};
        ASSERT_EQ(DJ_GetDFUEnd(&ended), DJ_SUCCESS);
        EXPECT_EQ(ended.handle, u.receiver);
        EXPECT_EQ(ended.status, uint32_t(DJ_DFU_FAILED));
        EXPECT_EQ(ended.result, uint32_t(DJ_GENERIC_DFU_ERROR));
        EXPECT_EQ(ended.imageRefused, c.refused ? 1u : 0u);
        EXPECT_NE(u.bootloader->image(), Image::Committed);
        if (!c.unplugAfterWrites) {
            EXPECT_TRUE(u.unit->waitForMode(sim::ReceiverUnit::Mode::Bootloader));
        }
    }
}

// The leave command that never reaches the bootloader (its link fails as the
// image is done): the bootloader stays, so the receiver does not run the
// image. The update failed, and the bootloader's record says so; it is not
// taken for a receiver that went and did not come back. Pulled out and
// plugged in again, the receiver runs the whole image its bootloader took.
TEST(ReceiverUpdate, ABootloaderNeverLeftIsNoSuccess)
{
    UpdateWorld u({DFU_CAP_MINTRA_BRASSEL});
    GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS = 1000;
    u.world.client.SetHook([&](const Event& e) {
        if (e.type == DJ_EVENT_DFU_MILESTONE && e.parameter == DFU_MILESTONE_BOOTLOADER_LEFT) {
            sim::hid::TransportFaults broken;
            broken.failWrites = -1;
            u.world.backend->setFaults(u.unit->bootloaderId(), broken);
        }
    });
    ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
    EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_FAILED));
    u.world.client.SetHook(nullptr);
    EXPECT_EQ(u.unit->mode(), sim::ReceiverUnit::Mode::Bootloader);
    EXPECT_EQ(CountOf({kLeave}, u.bootloader->commands()), 0u);
    const std::vector<uint64_t> bootloaders = u.BootloaderArrivals();
    ASSERT_EQ(bootloaders.size(), 1u);
    EXPECT_EQ(u.world.Info(bootloaders[0]).DFUStatus, uint32_t(DJ_DFU_FAILED));
    EXPECT_NE(EngineLogText().find("The bootloader is still there"), std::string::npos);
    const auto before = u.unit->receiver->firmware().build;
    u.unit->unplug();
    u.unit->plug();
    const uint64_t back = u.WaitForReceiver(u.receiver);
    ASSERT_NE(back, 0u);
    EXPECT_NE(u.unit->receiver->firmware().build, before);
    EXPECT_EQ(u.unit->receiver->firmware().build, 0x0040);
}

// A FIFO where the pending-update file goes is refused at once (the engine
// log says so): the update goes on without the file, ends well, and clears it.
TEST(ReceiverUpdate, PendingFileThatIsNoRegularFileIsLeftOut)
{
    UpdateWorld u({DFU_CAP_PURE_HID});
    const std::string pending = DJLogger::Instance().PendingDfuPath();
    std::filesystem::create_directories(std::filesystem::path(pending).parent_path());
    ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
    ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
    const std::optional<uint64_t> result = u.Result(u.receiver);
    if (!result) {
        // The update waits on the FIFO: its reader lets it go.
        const int reader = ::open(pending.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_TRUE(WaitUntil([&] { return !GetDFUWorker().IsBusy(); }));
        ::close(reader);
    }
    EXPECT_EQ(result, uint64_t(DJ_DFU_SUCCEEDED));
    EXPECT_NE(EngineLogText().find("Pending-update file " + pending + " refused: not a regular file"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(pending));  // the end clears what is there: the next run writes it
}

// A receiver update that ends with the receiver (or the bootloader it was
// asked for) still there: its record tells the failure and it is out of
// update mode, whatever stopped the update.
TEST(ReceiverUpdate, FailureWithTheDeviceStillThere)
{
    TempFolder folder;
    const std::string bad = WriteBadImage(folder);
    const std::string good = ImagePath("image.hex");
    const struct {
        const char* name;
        UpdateWorld::Options options;
        bool fromBootloader;
        const std::string& image;
    } cases[] = {
        {"refused file", {DFU_CAP_PURE_HID}, false, bad},
        {"refused file, from the bootloader", {DFU_CAP_WENDLE_HID}, true, bad},
        {"no engine", {DFU_CAP_PURE_HID, false, true, {}, 0x77}, false, good},
        {"no bootloader", {DFU_CAP_PURE_HID, false, false}, false, good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld u(c.options);
        GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS = 200;
        uint64_t handle = u.receiver;
        if (c.fromBootloader) {
            u.unit->enterBootloader();
            handle = u.WaitForBootloader();
            ASSERT_NE(handle, 0u);
        }
        u.world.client.Clear();
        ASSERT_EQ(DJ_ForceDFU(handle, 1, 0, c.image.c_str(), 0, nullptr), DJ_SUCCESS);
        EXPECT_EQ(u.Result(handle), uint64_t(DJ_DFU_FAILED));
        EXPECT_EQ(u.world.Info(handle).DFUStatus, uint32_t(DJ_DFU_FAILED));
        CDevice* device = u.world.Enumerator().GetDevice(handle);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetUpdateMode(), 0u);
        u.world.Enumerator().ReleaseDevice(device);
        EXPECT_EQ(u.world.client.Count(DJ_EVENT_DEVICE_REMOVAL), 0u);
    }
}

// A status pass under way as an update is asked for (held up here by a slow
// version read of the paired device, which it reassesses before the
// receiver) ends before the update sets any status: the receiver's record
// keeps the update's failure, and the client hears the pass's news of the
// receiver before the update's.
TEST(ReceiverUpdate, StatusPassUnderWayLeavesTheEnd)
{
    UpdateWorld u({DFU_CAP_PURE_HID, false, true, {1}, 0x77});  // no engine: the update fails at once
    const uint64_t r = u.receiver;
    auto reads = [&](uint8_t index, uint8_t parameter) { return VersionReads(*u.unit->receiver, index, parameter); };
    // The receiver's start and the pass after the first enumeration.
    ASSERT_TRUE(WaitUntil([&] { return reads(0xFF, 4) >= 2; }));
    ASSERT_EQ(u.Force(r), DJ_SUCCESS);
    ASSERT_EQ(u.Result(r), uint64_t(DJ_DFU_FAILED));

    // A refresh asked for after that end: its pass waits for the paired
    // device's reply while the same update is asked for again.
    const size_t pairedReads = reads(1, 1);
    u.unit->receiver->addFault(sim::RegisterFault::delayBy(Millis(300)).on(0xF1).at(1).count(1));
    u.world.client.Clear();
    GetDFUWorker().DoRepositoryRefresh();
    ASSERT_TRUE(WaitUntil([&] { return reads(1, 1) > pairedReads; }));
    ASSERT_EQ(u.Force(r), DJ_SUCCESS);
    EXPECT_EQ(u.Result(r), uint64_t(DJ_DFU_FAILED));
    // The pass reassessed the receiver (no package for its firmware: up to date).
    ASSERT_TRUE(WaitUntil([&] {
        const auto statuses = u.world.client.Events(DJ_EVENT_DFU_STATUS_CHANGED);
        return IndexOfEvent(statuses, DJ_EVENT_DFU_STATUS_CHANGED, r, DJ_DFU_UPTODATE) != std::string::npos;
    }));
    const auto statuses = u.world.client.Events(DJ_EVENT_DFU_STATUS_CHANGED);
    EXPECT_LT(IndexOfEvent(statuses, DJ_EVENT_DFU_STATUS_CHANGED, r, DJ_DFU_UPTODATE),
              IndexOfEvent(statuses, DJ_EVENT_DFU_STATUS_CHANGED, r, DJ_DFU_INITIATED));
    EXPECT_EQ(u.world.Info(r).DFUStatus, uint32_t(DJ_DFU_FAILED));
}

// While an update runs: a second one is refused, cancel changes nothing.
TEST(ReceiverUpdate, WhileAnUpdateRuns)
{
    UpdateWorld u({DFU_CAP_MINTRA_BRASSEL});
    std::atomic<int> second{-1};
    std::atomic<int> cancel{-1};
    u.world.client.SetHook([&](const Event& e) {
        if (e.type == DJ_EVENT_DFU_PROGRESS && e.parameter >= 10 && second.load() < 0) {
            const uint64_t b = u.BootloaderArrivals().at(0);  // there while the image goes
            second = DJ_ForceDFU(b, 1, 0, ImagePath("image.hex").c_str(), 0, nullptr);
            cancel = DJ_DFUAction(b, 2, 0);
        }
    });
    ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
    EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_SUCCEEDED));
    EXPECT_EQ(second.load(), int(DJ_DFU_IN_PROGRESS));
    EXPECT_EQ(cancel.load(), int(DJ_SUCCESS));
    EXPECT_TRUE(FlashHolds(u.bootloader->flash(), ImageFile("image.bin")));
}

// A client whose callback hands each event to its main thread and waits for
// it there asks for the next update on the news of the last one's end: the
// request is taken at once, and no callback waits for it.
TEST(ReceiverUpdate, NextUpdateOnTheNewsOfTheEnd)
{
    UpdateWorld u({DFU_CAP_PURE_HID});
    TempFolder folder;
    const std::string bad = WriteBadImage(folder);
    std::atomic<int> next{-1};
    std::atomic<int> stuck{0};
    MainThread main([&](const Event& e) {
        if (e.type == DJ_EVENT_DFU_STATUS_CHANGED && e.parameter == DJ_DFU_FAILED && next.load() < 0)
            next = u.Force(u.receiver);
    });
    u.world.client.SetHook([&](const Event& e) {
        if (!main.Dispatch(e, Millis(5000)))
            ++stuck;
    });
    ASSERT_EQ(DJ_ForceDFU(u.receiver, 1, 0, bad.c_str(), 0, nullptr), DJ_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return next.load() >= 0; }, Millis(15000)));
    EXPECT_EQ(stuck.load(), 0);
    EXPECT_EQ(next.load(), int(DJ_SUCCESS));
    EXPECT_EQ(u.Result(u.receiver), uint64_t(DJ_DFU_SUCCEEDED));
    u.world.client.SetHook(nullptr);
    EXPECT_EQ(stuck.load(), 0);
    EXPECT_TRUE(FlashHolds(u.bootloader->flash(), ImageFile("image.bin")));
}

// An update asked for while its device goes (its removal has reached the
// client, its record is still there, as when the client acts on news it has
// not yet read): the request is taken, the device is gone for the worker,
// and the end still reaches the client, after the removal. Nothing is
// written anywhere. (A status pass woken by the receiver's news may run as it
// goes and find it gone between its two looks: it tells the status
// "unknown", which may come before the end.)
TEST(ReceiverUpdate, AskedForAsItsDeviceGoesTellsItsEnd)
{
    UpdateWorld u({DFU_CAP_MINTRA_BRASSEL});
    const uint64_t r = u.receiver;
    std::atomic<int> asked{-1};
    u.world.client.SetHook([&](const Event& e) {
        if (e.type == DJ_EVENT_DEVICE_REMOVAL && e.handle == r && asked.load() < 0)
            asked = u.Force(r);
    });
    u.world.client.Clear();
    u.unit->unplug();
    ASSERT_TRUE(WaitUntil([&] { return asked.load() >= 0; }));
    EXPECT_EQ(asked.load(), int(DJ_SUCCESS));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !GetDFUWorker().IsBusy() && IndexOfEvent(u.world.client.Events(), DJ_EVENT_DFU_STATUS_CHANGED, r,
                                                            DJ_DFU_FAILED) != std::string::npos;
        },
        Millis(30000)));
    const auto events = u.world.client.Events();
    for (const Event& e : events) {
        if (e.type == DJ_EVENT_DFU_STATUS_CHANGED && e.handle == r) {
            EXPECT_TRUE(e.parameter == DJ_DFU_FAILED || e.parameter == DJ_DFU_UNKNOWN) << e.parameter;
        }
    }
    EXPECT_LT(IndexOfEvent(events, DJ_EVENT_DEVICE_REMOVAL, r),
              IndexOfEvent(events, DJ_EVENT_DFU_STATUS_CHANGED, r, DJ_DFU_FAILED));
    u.world.client.SetHook(nullptr);
    EXPECT_TRUE(u.bootloader->commands().empty());
    EXPECT_EQ(RegisterWrites(*u.unit->receiver, 0xF0, {}), 0u);
}

// A repository refresh asked for while a status pass runs is taken by that
// pass: no second pass follows.
TEST(ReceiverUpdate, RefreshDuringAStatusPassAddsNoPass)
{
    UpdateWorld u({DFU_CAP_PURE_HID});
    // The receiver's firmware registers are read at its start and in each
    // status pass: the reads with parameter 1 count them, those with 4 their ends.
    auto reads = [&](uint8_t parameter) {
        size_t n = 0;
        for (const sim::RegisterAccess& a : u.unit->receiver->accesses())
            n += a.deviceIndex == 0xFF && a.address == 0xF1 && !a.params.empty() && a.params[0] == parameter;
        return n;
    };
    // The start, and the pass after the first enumeration.
    ASSERT_TRUE(WaitUntil([&] { return reads(4) == 2; }));
    ASSERT_EQ(reads(1), 2u);
    u.unit->receiver->addFault(sim::RegisterFault::delayBy(Millis(300)).on(0xF1).at(0xFF).count(1));
    // The pass after the first enumeration may still be running after its
    // reads (a slow machine): a refresh asked for then is taken by that pass.
    // Asked for again until a pass starts; each ask during a pass's wait is
    // taken by it.
    bool started = false;
    for (int ask = 0; ask < 6 && !started; ++ask) {
        ASSERT_EQ(DJ_DFUAction(u.receiver, 5, 0), DJ_SUCCESS);
        started = WaitUntil([&] { return reads(1) == 3; }, Millis(5000));
    }
    ASSERT_TRUE(started) << reads(1) << " " << reads(4);
    ASSERT_EQ(DJ_DFUAction(u.receiver, 5, 0), DJ_SUCCESS);  // while the pass waits for its first read
    ASSERT_TRUE(WaitUntil([&] { return reads(4) == 3; }));
    EXPECT_FALSE(WaitUntil([&] { return reads(1) > 3; }, Millis(1000)));
}

// Requests refused before any thread starts.
TEST(ReceiverUpdate, RefusedRequests)
{
    UpdateWorld u({DFU_CAP_PURE_HID});
    const std::string longPath(600, 'a');
    EXPECT_EQ(DJ_ForceDFU(u.receiver, 1, 0, longPath.c_str(), 0, nullptr), DJ_INVALID_PARAM);
    EXPECT_EQ(DJ_ForceDFU(u.receiver, 1, 0, ImagePath("image.hex").c_str(), 0, longPath.c_str()), DJ_INVALID_PARAM);
    EXPECT_EQ(DJ_ForceDFU(0x1234, 1, 0, ImagePath("image.hex").c_str(), 0, nullptr), DJ_INVALID_HANDLE);
    // The default record's handle names no device: the worker refuses it.
    EXPECT_EQ(DJ_ForceDFU(DJ_DEFAULT_RECEIVER_HANDLE, 1, 0, ImagePath("image.hex").c_str(), 0, nullptr),
              DJ_INVALID_HANDLE);
    EXPECT_EQ(DJ_ForceDFU(DJ_DEFAULT_RECEIVER_HANDLE, 1, 1, nullptr, 0, nullptr), DJ_INVALID_HANDLE);
    EXPECT_EQ(DJ_ForceDFU(DJ_DEFAULT_RECEIVER_HANDLE, 1, 0, nullptr, 0, nullptr), DJ_NOT_SUPPORTED);
    EXPECT_FALSE(GetDFUWorker().IsBusy());
    EXPECT_EQ(u.world.client.Count(DJ_EVENT_DFU_STATUS_CHANGED), 0u);
}

// The operations the repository decides: with no package the receiver is up
// to date; a device whose link is down is not updated, and a receiver with no
// device in update mode has nothing to recover (the device does not come).
TEST(ReceiverUpdate, WorkerOperations)
{
    const struct {
        const char* name;
        std::function<DJ_STATUS(UpdateWorld&)> request;
        bool onPaired;
        DJ_DFUSTATUS status;
        bool statusSet;  // on the device's record
    } cases[] = {
        {"receiver update, no package", [](UpdateWorld& u) { return DJ_DFUAction(u.receiver, 0, 0); }, false,
         DJ_DFU_UPTODATE, true},
        {"the oldest firmware, no package",
         [](UpdateWorld& u) { return DJ_ForceDFU(u.receiver, 0, 1, nullptr, 0, nullptr); }, false, DJ_DFU_UPTODATE,
         true},
        {"wireless update, link down", [](UpdateWorld& u) { return DJ_DFUAction(u.world.Paired(u.receiver, 1), 0, 0); },
         true, DJ_DFU_FAILED, true},
        {"forced wireless update",
         [](UpdateWorld& u) {
             return DJ_ForceDFU(u.world.Paired(u.receiver, 1), 0, 0, ImagePath("image.hex").c_str(), 0, nullptr);
         },
         true, DJ_DFU_FAILED, true},
        {"paired recovery", [](UpdateWorld& u) { return DJ_DFUAction(u.world.Paired(u.receiver, 1), 3, 0); }, true,
         DJ_DFU_FAILED, true},
        {"unpaired recovery, no device in update mode", [](UpdateWorld& u) { return DJ_DFUAction(u.receiver, 3, 0); },
         false, DJ_DFU_FAILED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld u({DFU_CAP_MINTRA_BRASSEL, false, true, {1}});
        const uint64_t paired = u.world.Paired(u.receiver, 1);
        // The worker's first status pass has told the linked device's status
        // before the link goes down: a late pass would tell it after the request.
        ASSERT_TRUE(WaitUntil([&] { return u.world.client.Find(DJ_EVENT_DFU_STATUS_CHANGED, paired).has_value(); }));
        u.unit->receiver->setLink(1, false);
        ASSERT_TRUE(WaitUntil([&] { return u.world.Info(paired).RadioStatus != 0; }));
        u.world.client.Clear();
        ASSERT_EQ(c.request(u), DJ_SUCCESS);
        const uint64_t handle = c.onPaired ? paired : u.receiver;
        EXPECT_EQ(u.Result(handle), uint64_t(c.status));
        const auto statuses = u.world.client.Events(DJ_EVENT_DFU_STATUS_CHANGED);
        std::string told;
        for (const auto& e : statuses)
            told += std::to_string(e.handle) + ":" + std::to_string(e.parameter) + " ";
        EXPECT_EQ(IndexOfEvent(statuses, DJ_EVENT_DFU_STATUS_CHANGED, handle),
                  IndexOfEvent(statuses, DJ_EVENT_DFU_STATUS_CHANGED, handle, DJ_DFU_INITIATED))
            << told << " handle " << handle;
        if (c.statusSet) {
            EXPECT_EQ(u.world.Info(handle).DFUStatus, uint32_t(c.status));
        }
        EXPECT_EQ(u.unit->receiver->bootloaderRequests(), 0u);
        EXPECT_EQ(u.world.client.Count(DJ_EVENT_DEVICE_REMOVAL), 0u);
    }
}

// A recovery asked for the bootloader: without a version it fails before
// any file is read; with one, no package means a newer library is needed.
TEST(ReceiverUpdate, BootloaderRecovery)
{
    for (const bool withVersion : {false, true}) {
        SCOPED_TRACE(withVersion ? "version text" : "no version text");
        UpdateWorld u({DFU_CAP_PURE_HID});
        if (!withVersion)
            DFUTimes::Short();  // both version texts go unanswered
        auto options = u.bootloader->options();
        options.firmwareText = withVersion ? "RQR12.03_B0045" : "";
        u.bootloader->setOptions(options);
        u.unit->enterBootloader();
        const uint64_t b = u.WaitForBootloader();
        ASSERT_NE(b, 0u);
        u.bootloader->clearRecord();
        ASSERT_EQ(DJ_DFUAction(b, 0, 0), DJ_SUCCESS);
        const DJ_DFUSTATUS expected = withVersion ? DJ_DFU_NEWER_SW_NEEDED : DJ_DFU_FAILED;
        EXPECT_EQ(u.Result(b), uint64_t(expected));
        EXPECT_EQ(u.world.Info(b).DFUStatus, uint32_t(expected));
        if (withVersion) {
            EXPECT_STREQ(u.world.Info(b).FW, "RQR_012_003_00045");
        }
        EXPECT_EQ(CountOf({kErasePage, kWrite, kLeave}, u.bootloader->commands()), 0u);
    }
}

// DJ_Deinitialize in the middle of an update: the update ends at its next
// command (the image stays broken: it was not run to its end), the worker is
// joined, nothing is left running.
TEST(ReceiverUpdate, DeinitializeDuringAnUpdate)
{
    UpdateWorld u({DFU_CAP_PURE_HID});
    DFUTimes::Answered();  // every command up to the end is answered
    ASSERT_EQ(u.Force(u.receiver), DJ_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Progress(u.world.client.Events()).size() >= 5; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(DJ_Deinitialize(), DJ_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // no hang
    EXPECT_FALSE(IsDFUWorkerInstalled());
    EXPECT_EQ(u.bootloader->image(), Image::Broken);
}
