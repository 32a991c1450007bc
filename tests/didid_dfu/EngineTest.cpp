// The HID and block-mode bootloader engines driven directly, over the library's
// bootloader device and the simulated receiver bootloader: what lands in the
// flash, the commands in their order, events, and every failure path.
#include "CDFUBlockHid.h"
#include "CDFUPureHid.h"
#include "CHidDevice.h"
#include "DFUConfiguration.h"
#include "DIDID.h"
#include "DJLogger.h"
#include "EngineRig.h"
#include "Singleton.h"
#include "TestSupport.h"
#include "sim/firmware/TestFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <optional>
#include <cstring>

using namespace didid_test;
using Fault = sim::ReceiverBootloader::Fault;
using Image = sim::ReceiverBootloader::Image;
using Protocol = sim::ReceiverBootloader::Protocol;

namespace {

constexpr uint8_t kWrite = 0x20, kErasePage = 0x30, kLeave = 0x70, kInfo = 0x80, kControl = 0xD0, kLine = 0xC0,
                  kSignatureLine = 0xE0, kRead = 0x10;

// A bootloader of the engine's kind that runs the first `imageBytes` of image.bin.
sim::ReceiverBootloader::Options OptionsFor(uint32_t capability, bool signedImages = false, size_t imageBytes = 32768)
{
    sim::ReceiverBootloader::Options options;
    options.protocol = capability == DFU_CAP_PURE_HID ? Protocol::Hid : Protocol::Block;
    options.signedImages = signedImages;
    const Data binary = ImageFile("image.bin");
    options.expectedImage = sim::Bytes(binary.begin(), binary.begin() + ptrdiff_t(std::min(imageBytes, binary.size())));
    return options;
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

size_t CountCommands(const std::vector<sim::Bytes>& commands, uint8_t command, int operation = -1)
{
    size_t n = 0;
    for (const auto& c : commands)
        n += c[0] == command && (operation < 0 || c[4] == operation);
    return n;
}

// Whether the last command the bootloader took is `command`.
bool LastCommandIs(const sim::ReceiverBootloader& bootloader, uint8_t command)
{
    const auto commands = bootloader.commands();
    return !commands.empty() && commands.back()[0] == command;
}

// Whether the flash holds the binary from address 0 and is erased after it.
::testing::AssertionResult FlashHolds(const sim::Bytes& flash, const Data& binary)
{
    for (size_t i = 0; i < flash.size(); ++i) {
        const uint8_t expected = i < binary.size() ? binary[i] : 0xFF;
        if (flash[i] != expected)
            return ::testing::AssertionFailure()
                   << "flash byte " << i << " is " << int(flash[i]) << ", not " << int(expected);
    }
    return ::testing::AssertionSuccess();
}

bool Rising(const std::vector<uint64_t>& values, bool strictly)
{
    for (size_t i = 1; i < values.size(); ++i)
        if (strictly ? values[i] <= values[i - 1] : values[i] < values[i - 1])
            return false;
    return values.empty() || values.back() <= 100;
}

}  // namespace

// Each engine, unsigned and signed (256 and 300 bytes), from the bootloader.
TEST(BootloaderEngine, WritesTheImageAndLeaves)
{
    const Data image = ImageFile("image.hex");
    const Data binary = ImageFile("image.bin");
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL}) {
        for (const char* signatureName : {"", "signature256.bin", "signature300.bin"}) {
            SCOPED_TRACE(std::string(NameOf(capability)) + " " + signatureName);
            const bool signed_ = *signatureName != '\0';
            const Data signature = signed_ ? ImageFile(signatureName) : Data();
            BootloaderRig rig(OptionsFor(capability, signed_));
            const uint64_t bootloader = rig.StartBootloader();
            ASSERT_NE(bootloader, 0u);
            auto engine = rig.EngineForBootloader(capability, bootloader);
            ASSERT_EQ(rig.Run(*engine, image, signed_ ? &signature : nullptr), DJ_SUCCESS);

            EXPECT_TRUE(FlashHolds(rig.bootloader->flash(), binary));
            EXPECT_TRUE(rig.bootloader->violations().empty());
            EXPECT_TRUE(rig.bootloader->erased(0, 0xFFFF));
            const size_t signatureBytes = std::min<size_t>(signature.size() / 16 * 16, 272);
            EXPECT_EQ(rig.bootloader->signature(),
                      Data(signature.begin(), signature.begin() + ptrdiff_t(signatureBytes)));
            // The leave needs no answer: it may reach the model after the engine returned.
            EXPECT_TRUE(WaitUntil([&] { return LastCommandIs(*rig.bootloader, kLeave); }));
            const auto commands = rig.bootloader->commands();
            EXPECT_EQ(CountCommands(commands, kLeave), 1u);
            if (capability == DFU_CAP_PURE_HID) {
                const auto writes = rig.bootloader->writes();
                ASSERT_FALSE(writes.empty());
                EXPECT_EQ(writes.back().address, 0u);  // the first byte last of all
                EXPECT_EQ(writes.back().size, 1u);
            }
            // The receiver returns with the new firmware.
            EXPECT_TRUE(WaitUntil([&] { return rig.rig.unit->mode() == sim::ReceiverUnit::Mode::Receiver; }));
            EXPECT_EQ(rig.rig.model->firmware().major, 0x39);

            const auto events = rig.host.Events();
            EXPECT_EQ(MilestonesOf(events), (std::vector<uint64_t>{5, 6, 1, 3, 8}));
            for (const Event& e : events)
                EXPECT_EQ(e.handle, bootloader);
            const auto progress = Progress(events);
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), 100u);
            if (capability == DFU_CAP_MINTRA_BRASSEL) {
                EXPECT_TRUE(Rising(progress, false));
            } else {
                EXPECT_EQ(progress.size(), 100u);  // every percent once
                EXPECT_TRUE(Rising(progress, true));
            }
        }
    }
}

// The statistics line of an image: "DFU Receiver", the bootloader's name, the
// attempt, the result, the time, and the lines written: every line once (the
// HID engine's line at address 0, written in two parts, counts as held back).
TEST(BootloaderEngine, StatisticsLineCountsTheLinesWritten)
{
    // A logger of its own, whose statistics file is the only one.
    Singleton<DJLogger>::Destroy();
    std::error_code ignored;
    std::filesystem::remove_all(DJLogger::Instance().StatisticsFolder(), ignored);
    DJLogger::Instance().SetStatistics(true);
    const Data image = ImageFile("image.hex");  // 2048 lines of 16 bytes
    for (const auto& [capability, written] : {std::pair{DFU_CAP_PURE_HID, 2047}, std::pair{DFU_CAP_WENDLE_HID, 2048}}) {
        SCOPED_TRACE(NameOf(capability));
        BootloaderRig rig(OptionsFor(capability));
        auto engine = rig.EngineForBootloader(capability, rig.StartBootloader());
        ASSERT_EQ(rig.Run(*engine, image), DJ_SUCCESS);
        std::string last;
        for (const auto& entry : std::filesystem::directory_iterator(DJLogger::Instance().StatisticsFolder())) {
            const Data bytes = ReadFile(entry.path().string());
            std::string text(bytes.begin(), bytes.end());
            text.pop_back();  // the last line's newline
            last = text.substr(text.rfind('\n') + 1);
        }
        std::vector<std::string> fields;
        for (size_t from = 0, to = 0; to != std::string::npos; from = to + 1)
            fields.push_back(last.substr(from, (to = last.find(';', from)) - from));
        ASSERT_EQ(fields.size(), 10u) << last;
        EXPECT_EQ(fields[0], "DFU Receiver");
        EXPECT_EQ(fields[3], "SUCCESS");
        EXPECT_EQ(fields[5], std::to_string(written)) << last;
    }
    Singleton<DJLogger>::Destroy();
}

// From the receiver: register 0xF0 "KWX", the wait for the bootloader, then the image.
TEST(BootloaderEngine, SwitchesTheReceiverFirst)
{
    BootloaderRig rig(OptionsFor(DFU_CAP_PURE_HID));
    const uint64_t receiver = rig.StartReceiver();
    ASSERT_NE(receiver, 0u);
    auto engine = rig.EngineForReceiver(DFU_CAP_PURE_HID, receiver);
    ASSERT_EQ(rig.Run(*engine, ImageFile("image.hex")), DJ_SUCCESS);
    EXPECT_EQ(rig.rig.model->bootloaderRequests(), 1u);
    EXPECT_EQ(rig.rig.model->accessCount(0x80, 0xF0), 1u);
    EXPECT_NE(engine->parentHandle, 0u);
    EXPECT_EQ(engine->deviceHandle, receiver);
    EXPECT_TRUE(FlashHolds(rig.bootloader->flash(), ImageFile("image.bin")));
    // Milestones against the receiver, progress too (the device handle).
    for (const Event& e : rig.host.Events())
        EXPECT_EQ(e.handle, receiver);
}

TEST(BootloaderEngine, BootloaderThatNeverAppears)
{
    BootloaderRig rig(OptionsFor(DFU_CAP_PURE_HID));
    const uint64_t receiver = rig.StartReceiver();
    auto engine = rig.EngineForReceiver(DFU_CAP_PURE_HID, receiver);
    rig.host.SetBootloaderWait([](uint32_t) -> uint64_t { return 0; });
    EXPECT_EQ(rig.Run(*engine, ImageFile("image.hex")), DJ_DEVICE_ERROR);
    EXPECT_EQ(engine->parentHandle, 0u);
    EXPECT_EQ(MilestonesOf(rig.host.Events()), (std::vector<uint64_t>{5}));
}

// A bad file is refused before anything reaches the bootloader.
TEST(BootloaderEngine, BadFileSendsNothing)
{
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID}) {
        SCOPED_TRACE(NameOf(capability));
        BootloaderRig rig(OptionsFor(capability));
        const uint64_t bootloader = rig.StartBootloader();
        rig.bootloader->clearRecord();
        auto engine = rig.EngineForBootloader(capability, bootloader);
        const Data file = ImageFile("image.hex");
        std::string text(file.begin(), file.end());
        text.resize(text.size() - 13);  // no end record
        EXPECT_EQ(rig.Run(*engine, Data(text.begin(), text.end())), DJ_RESOURCE_ERROR);
        EXPECT_TRUE(rig.bootloader->commands().empty());
        EXPECT_NE(EngineLogText().find("Firmware file refused: no end record"), std::string::npos);
    }
}

// Blocks of 8, 8 and 4 lines; the line at address 0 written last.
TEST(BootloaderEngine, BlocksAndTheLineAtAddressZero)
{
    const Data binary = ImageFile("image.bin");
    {
        BootloaderRig rig(OptionsFor(DFU_CAP_WENDLE_HID, false, 320));
        auto engine = rig.EngineForBootloader(DFU_CAP_WENDLE_HID, rig.StartBootloader());
        ASSERT_EQ(rig.Run(*engine, ImageHead(20)), DJ_SUCCESS);
        EXPECT_EQ(rig.bootloader->image(), Image::Original);  // committed, and the receiver runs it
        std::vector<std::pair<uint16_t, uint8_t>> block;      // (address, data byte 0) of 0xD0, lines as (offset, 0xC0)
        for (const auto& c : rig.bootloader->commands())
            if (c[0] == kControl || c[0] == kLine)
                block.emplace_back(uint16_t(c[1] << 8 | c[2]), c[0] == kControl ? c[4] : kLine);
        std::vector<std::pair<uint16_t, uint8_t>> expected{{0, 0}};
        for (uint16_t first : {0x000, 0x080, 0x100}) {
            expected.emplace_back(0, 2);
            for (uint16_t k = 0; k < (first == 0x100 ? 4 : 8); ++k)
                expected.emplace_back(uint16_t(16 * k), kLine);
            expected.emplace_back(first, 1);
        }
        expected.emplace_back(0, 3);
        EXPECT_EQ(block, expected);
        EXPECT_TRUE(FlashHolds(rig.bootloader->flash(), Data(binary.begin(), binary.begin() + 320)));
        EXPECT_TRUE(Progress(rig.host.Events()).empty());  // under 100 lines
    }
    // The line at address 0 in the middle of the file is written last; as the
    // file's last line it could never be written: the file is refused (11)
    // before anything is sent.
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last ? "last" : "in the middle");
        const Data head = ImageHead(40);
        std::string text(head.begin(), head.end());
        const size_t second = text.find(':', 1);
        const std::string first = text.substr(0, second);
        text.erase(0, second);
        size_t at = text.rfind(':');  // the end record
        if (!last)
            for (int i = 0; i < 20; ++i)
                at = text.rfind(':', at - 1);
        text.insert(at, first);
        BootloaderRig rig(OptionsFor(DFU_CAP_PURE_HID, false, 640));
        auto engine = rig.EngineForBootloader(DFU_CAP_PURE_HID, rig.StartBootloader());
        const DJ_STATUS status = rig.Run(*engine, Data(text.begin(), text.end()));
        const auto writes = rig.bootloader->writes();
        if (last) {
            EXPECT_EQ(status, DJ_RESOURCE_ERROR);
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(CountCommands(rig.bootloader->commands(), kErasePage), 0u);
            EXPECT_EQ(rig.bootloader->image(), Image::Original);
            continue;
        }
        ASSERT_EQ(status, DJ_SUCCESS);
        ASSERT_GE(writes.size(), 2u);
        EXPECT_EQ(writes[writes.size() - 2].address, 1u);
        EXPECT_EQ(writes[writes.size() - 2].size, 15u);
        EXPECT_EQ(writes.back().address, 0u);
        EXPECT_TRUE(FlashHolds(rig.bootloader->flash(), Data(binary.begin(), binary.begin() + 640)));
        EXPECT_EQ(rig.bootloader->image(), Image::Original);  // committed, and the receiver runs it
    }
}

// objcopy's image of a section that crosses 64 KiB: an 8-byte line at 0xFFF8,
// then a 02 record and the rest above. A block engine sends every line as 16
// bytes, which here would end past the window's end (0xFFFF): the image is
// refused (11) before anything is erased or written. The HID engine sends the
// 8 bytes and writes the image.
TEST(BootloaderEngine, LinesAsSentStayInsideTheWindow)
{
    const Data binary = ImageFile("image.bin");
    std::string text;
    for (uint16_t k = 0; k < 8; ++k)
        text += HexRecord(0, uint16_t(16 * k), Data(binary.begin() + 16 * k, binary.begin() + 16 * (k + 1)));
    text += HexRecord(0, 0xFFF8, Data(8, 0xA5));
    text += HexRecord(2, 0, {0x10, 0x00});  // the segment at 0x10000
    text += HexRecord(0, 0x0000, Data(8, 0x5A));
    text += kHexEndRecord;
    const Data image(text.begin(), text.end());
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL}) {
        SCOPED_TRACE(NameOf(capability));
        sim::ReceiverBootloader::Options options;
        options.protocol = capability == DFU_CAP_PURE_HID ? Protocol::Hid : Protocol::Block;
        BootloaderRig rig(options);
        auto engine = rig.EngineForBootloader(capability, rig.StartBootloader());
        const DJ_STATUS status = rig.Run(*engine, image);
        EXPECT_TRUE(rig.bootloader->violations().empty()) << ::testing::PrintToString(rig.bootloader->violations());
        if (capability == DFU_CAP_PURE_HID) {
            EXPECT_EQ(status, DJ_SUCCESS);
            const sim::Bytes flash = rig.bootloader->flash();
            EXPECT_EQ(Data(flash.begin() + 0xFFF8, flash.end()), Data(8, 0xA5));
            continue;
        }
        EXPECT_EQ(status, DJ_RESOURCE_ERROR);
        EXPECT_TRUE(rig.bootloader->writes().empty());
        const auto commands = rig.bootloader->commands();
        EXPECT_EQ(CountCommands(commands, kControl, 0), 0u);  // no erase
        EXPECT_EQ(CountCommands(commands, kLine), 0u);
        EXPECT_EQ(rig.bootloader->image(), Image::Original);
        EXPECT_NE(EngineLogText().find("the line at fff8 is sent as fff8-10007, outside the window 0000-ffff"),
                  std::string::npos);
    }
}

// A signature file of each length from one whole line on, parsed as the
// client's check and the update's start parse it, and written to its end by
// the engine of each command set: the parse takes it, and the engine sends
// every whole line it holds (16 bytes each from address 0 up to 256, the
// bytes after the last whole line never), whatever the bootloader makes of
// them at its end. This one takes a signed image only with 256 bytes of
// signature.
TEST(BootloaderEngine, EveryWholeLineOfASignatureIsWritten)
{
    const Data head = ImageHead(20);
    const Data binary = ImageFile("image.bin");
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL}) {
        for (size_t size : {16, 100, 128, 240, 255, 256, 257, 271, 272, 300}) {
            SCOPED_TRACE(std::string(NameOf(capability)) + " " + std::to_string(size) + " bytes");
            Data signature(size);
            for (size_t i = 0; i < size; ++i)
                signature[i] = uint8_t(i * 7 + 3);
            BootloaderRig rig(OptionsFor(capability, true, 320));
            auto engine = rig.EngineForBootloader(capability, rig.StartBootloader());
            DJ_STATUS parsed = DJ_RESOURCE_ERROR;
            const auto image = ImageOf(*engine, head, &signature, &parsed);
            ASSERT_EQ(parsed, DJ_SUCCESS);
            ASSERT_NE(image, nullptr);
            ASSERT_EQ(engine->SetImage(image), DJ_SUCCESS);
            // What the bootloader holds before it is left (leaving runs a committed image).
            DJ_STATUS r = engine->InitializeDFU();
            if (r == DJ_SUCCESS)
                r = engine->ExecuteDFU();
            EXPECT_EQ(r, DJ_SUCCESS);
            const size_t sent = std::min<size_t>(size / 16, 17) * 16;
            EXPECT_EQ(rig.bootloader->signature(), Data(signature.begin(), signature.begin() + ptrdiff_t(sent)));
            EXPECT_TRUE(FlashHolds(rig.bootloader->flash(), Data(binary.begin(), binary.begin() + 320)));
            EXPECT_EQ(rig.bootloader->image() == Image::Committed, size >= 256);
        }
    }
}

// The simulated bootloaders check a test image at the end of its write (HID:
// the first byte; block mode: the close), as a signed bootloader does before
// it runs one: its check value (the payload's CRC-32) and, when they take
// signed images only, its signature (the image's, 256 bytes). An image that
// fails is refused: broken, it does not run, and the bootloader comes back
// once it is left. An intact image and its signature are committed, and the
// receiver comes back. The engines write every one whole all the same.
TEST(SimulatedBootloader, RefusesATestImageWhoseCheckValueOrSignatureDoesNotMatch)
{
    using sim::firmware::signatureOf;
    const auto& demo = sim::firmware::receiverDemoImages().front();
    const sim::Bytes intact = sim::firmware::receiverImageBytes(demo);
    sim::Bytes payloadChanged = intact;
    payloadChanged[sim::firmware::kHeaderSize + 100] ^= 0x01;
    sim::Bytes headerChanged = intact;
    headerChanged[8] ^= 0x01;  // the build it installs: the payload's CRC-32 does not cover it
    const sim::Bytes otherImage = sim::firmware::receiverImageBytes(sim::firmware::receiverDemoImages().back());
    sim::Bytes cut = signatureOf(intact);
    cut.resize(255);
    struct Case {
        const char* name;
        sim::Bytes image;
        std::optional<sim::Bytes> signature;  // none: a bootloader that takes unsigned images
        const char* refusal;                  // "": taken
    };
    const Case cases[] = {
        {"intact", intact, std::nullopt, ""},
        {"intact and signed", intact, signatureOf(intact), ""},
        {"a payload byte changed", payloadChanged, std::nullopt, "check value"},
        {"a payload byte changed, its own signature", payloadChanged, signatureOf(payloadChanged), "check value"},
        {"a header byte changed", headerChanged, std::nullopt, ""},
        {"a header byte changed, the intact image's signature", headerChanged, signatureOf(intact), "signature"},
        {"another image's signature", intact, signatureOf(otherImage), "signature"},
        {"the signature cut to 255 bytes", intact, cut, "signature"},
    };
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(NameOf(capability)) + ", " + c.name);
            sim::ReceiverBootloader::Options options;
            options.protocol = capability == DFU_CAP_PURE_HID ? Protocol::Hid : Protocol::Block;
            options.signedImages = c.signature.has_value();
            BootloaderRig rig(options);
            auto engine = rig.EngineForBootloader(capability, rig.StartBootloader());
            const std::string hex = sim::firmware::toIntelHex(c.image);
            const Data signature = c.signature.value_or(sim::Bytes());
            const DJ_STATUS r = rig.Run(*engine, Data(hex.begin(), hex.end()), c.signature ? &signature : nullptr);
            EXPECT_EQ(rig.bootloader->refusal(), c.refusal);
            EXPECT_TRUE(rig.bootloader->violations().empty());
            EXPECT_TRUE(FlashHolds(rig.bootloader->flash(), c.image));  // written whole all the same
            EXPECT_EQ(r, DJ_SUCCESS);
            if (*c.refusal != '\0') {
                ASSERT_EQ(rig.bootloader->image(), Image::Broken);
                // Left: the bootloader comes back.
                EXPECT_TRUE(WaitUntil([&] {
                    return rig.rig.unit->switches() == 2 && rig.rig.unit->mode() == sim::ReceiverUnit::Mode::Bootloader;
                }));
            } else {
                EXPECT_TRUE(WaitUntil([&] { return rig.rig.unit->mode() == sim::ReceiverUnit::Mode::Receiver; }));
                EXPECT_EQ(rig.rig.unit->switches(), 1u);
            }
        }
    }
}

// The Mintra Brassel engine counts the signature into its total: 200 image
// lines and 17 signature lines make 217 + 10.
TEST(BootloaderEngine, MintraProgressTotal)
{
    BootloaderRig rig(OptionsFor(DFU_CAP_MINTRA_BRASSEL, true, 3200));
    auto engine = rig.EngineForBootloader(DFU_CAP_MINTRA_BRASSEL, rig.StartBootloader());
    const Data signature = ImageFile("signature300.bin");
    ASSERT_EQ(rig.Run(*engine, ImageHead(200), &signature), DJ_SUCCESS);
    auto* mintra = dynamic_cast<CDFUMintraBrassel*>(engine.get());
    EXPECT_EQ(mintra->ProgressTotal(), 227u);
    const auto progress = Progress(rig.host.Events());
    // Lines 1, 3, ..., 199 (step 2), then the signature, then 100.
    ASSERT_EQ(progress.size(), 102u);
    EXPECT_EQ(progress[0], 0u);
    EXPECT_EQ(progress[99], uint64_t(float(199) / 227.0f * 100.0f));
    EXPECT_EQ(progress[100], uint64_t(float(199 + 17) / 227.0f * 100.0f));
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_TRUE(Rising(progress, false));
}

TEST(BootloaderEngine, VersionOfTheBootloader)
{
    const struct {
        const char* name;
        uint32_t capability;
        const char* firmwareText;
        const char* bootloaderText;
        const char* prefix;
        unsigned major, minor, build;
    } cases[] = {
        {"HID, firmware text", DFU_CAP_PURE_HID, "RQR39.04_B0036", "", "RQR", 0x39, 4, 0x36},
        {"HID, firmware major 0: the bootloader's text", DFU_CAP_PURE_HID, "RQR00.00_B0000", "BOT03.02_B0009", "BOT", 3,
         2, 9},
        {"HID, no text", DFU_CAP_PURE_HID, "", "", "UNK", 0, 0, 0},
        {"Wendle, no text", DFU_CAP_WENDLE_HID, "", "", "RQR", 0x13, 0, 1},
        {"Mintra Brassel, no text", DFU_CAP_MINTRA_BRASSEL, "", "", "RQR", 0x24, 1, 1},
        {"Mintra Brassel, bootloader text", DFU_CAP_MINTRA_BRASSEL, "", "RQR24.07_B0102", "RQR", 0x24, 7, 0x102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A text the bootloader does not have is not answered: its request
        // waits out the command time, which is short where no request of the
        // case is answered and long where every one is. Where the bootloader's
        // text answers after the firmware's went unanswered, the short time is
        // tried first; a loaded machine that answers only after it ran out
        // makes the case run again with the roomy time, which then decides it.
        const bool firmwareSilent = *c.firmwareText == '\0', bootloaderSilent = *c.bootloaderText == '\0';
        const bool mixed = firmwareSilent && !bootloaderSilent;
        for (const bool quick : {true, false}) {
            if (!quick && !mixed)
                break;
            auto options = OptionsFor(c.capability);
            options.firmwareText = c.firmwareText;
            options.bootloaderText = c.bootloaderText;
            BootloaderRig rig(options);
            if (quick)
                GetDFUSettings().commandTimeoutMs = firmwareSilent ? DFUTimes::kShortMs : DFUTimes::kAnsweredMs;
            const uint64_t bootloader = rig.StartBootloader();
            auto engine = rig.EngineForBootloader(c.capability, bootloader);
            FirmwareVersion version;
            uint64_t handle = 0;
            ASSERT_EQ(engine->ReadDUDInfos(&version, &handle), DJ_SUCCESS);
            if (quick && mixed && (std::string(version.prefix) != c.prefix || version.major != c.major))
                continue;
            EXPECT_EQ(handle, bootloader);
            EXPECT_STREQ(version.prefix, c.prefix);
            EXPECT_EQ(version.major, c.major);
            EXPECT_EQ(version.minor, c.minor);
            EXPECT_EQ(version.build, c.build);
            if (std::string(c.prefix) == "RQR") {
                EXPECT_EQ(version.type, 0x10000u);
            }
            break;
        }
    }
}

// Erase pages with a 32-bit address; a step of 0 is refused; the whole window is read back.
TEST(BootloaderEngine, EraseSteps)
{
    const struct {
        uint16_t end, step;
        DJ_STATUS status;
        size_t pages;
    } cases[] = {{0xFFFF, 0x8000, DJ_SUCCESS, 2},
                 {0xFFFF, 0x0800, DJ_SUCCESS, 32},
                 {0x0000, 0, DJ_SUCCESS, 1},
                 {0x0100, 0, DJ_DEVICE_ERROR, 0},
                 {0x0100, 0x0100, DJ_SUCCESS, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        auto options = OptionsFor(DFU_CAP_PURE_HID);
        options.end = c.end;
        options.eraseStep = c.step;
        BootloaderRig rig(options);
        auto engine = rig.EngineForBootloader(DFU_CAP_PURE_HID, rig.StartBootloader());
        EXPECT_EQ(engine->InitializeDFU(), c.status);
        EXPECT_EQ(CountCommands(rig.bootloader->commands(), kErasePage), c.pages);
    }
    auto options = OptionsFor(DFU_CAP_PURE_HID);
    options.end = 0x00FF;
    BootloaderRig rig(options);
    auto engine = rig.EngineForBootloader(DFU_CAP_PURE_HID, rig.StartBootloader());
    ASSERT_EQ(engine->InitializeDFU(), DJ_SUCCESS);
    auto* hid = dynamic_cast<CDFUPureHid*>(engine.get());
    EXPECT_EQ(hid->ReadFlash(), DJ_SUCCESS);
    EXPECT_EQ(CountCommands(rig.bootloader->commands(), kRead), 16u);
}

namespace {

// What decides a fault that leaves a command unanswered: the time-out of that
// command, made short for it alone (every other command keeps a roomy time and
// is decided by its reply). A time-out that no command before it uses is short
// from the start; one that earlier commands use too becomes short when the
// command just before the faulted one reaches the bootloader.
struct Silence {
    DFUSetting DFUSettings::*time = nullptr;  // none: every command keeps its roomy time
    std::optional<Fault> before;              // that command (its kind is set here)
};

struct FaultCase {
    const char* name;
    uint32_t capability;
    bool signedImage;
    Fault fault;
    Silence silence;
    DJ_STATUS status;
    Image image;  // what the bootloader is left with
};

Fault On(uint8_t command, Fault::Kind kind, int occurrence = 0, int address = -1, int operation = -1)
{
    return Fault::On(command, kind, occurrence, address, operation);
}

// The silence of a command whose time-out is its own.
Silence Own(DFUSetting DFUSettings::*time) { return Silence{time, std::nullopt}; }

// The silence of a command that shares the command time-out with the one before it.
Silence After(uint8_t command, int occurrence, int address = -1, int operation = -1)
{
    return Silence{&DFUSettings::commandTimeoutMs, On(command, Fault::Kind::Call, occurrence, address, operation)};
}

// A bootloader of the engine's kind with a fault, an engine aimed at it.
struct FaultedRig {
    FaultedRig(uint32_t capability, bool signedImage, const Fault& fault, const Silence& silence,
               size_t imageBytes = 32768)
        : rig(OptionsFor(capability, signedImage, imageBytes))
    {
        const uint64_t bootloader = rig.StartBootloader();
        // First the fault: the bootloader counts a command for each fault until one matches.
        rig.bootloader->addFault(fault);
        if (silence.time && !silence.before) {
            GetDFUSettings().*silence.time = DFUTimes::kShortMs;
        } else if (silence.time) {
            Fault shorten = *silence.before;
            shorten.action = [time = silence.time] { GetDFUSettings().*time = DFUTimes::kShortMs; };
            rig.bootloader->addFault(shorten);
        }
        engine = rig.EngineForBootloader(capability, bootloader);
    }
    DJ_STATUS Run(const Data& image, const Data* signature = nullptr) { return rig.Run(*engine, image, signature); }

    BootloaderRig rig;
    std::unique_ptr<DFUProtocol> engine;
};

}  // namespace

// Every command that is not answered, or answered by another command.
TEST(BootloaderEngine, FaultsOfEachCommand)
{
    using K = Fault::Kind;
    const FaultCase cases[] = {
        {"HID: no reply to a line", DFU_CAP_PURE_HID, false, On(kWrite, K::Silence, 100), After(kWrite, 99),
         DJ_GENERIC_DFU_ERROR, Image::Broken},
        {"HID: another reply to a line", DFU_CAP_PURE_HID, false, On(kWrite, K::WrongEcho, 100), After(kWrite, 99),
         DJ_DEVICE_ERROR, Image::Broken},
        {"HID: late reply to a line", DFU_CAP_PURE_HID, false, On(kWrite, K::Late, 100), After(kWrite, 99),
         DJ_GENERIC_DFU_ERROR, Image::Broken},
        {"HID: no reply to the line at 0", DFU_CAP_PURE_HID, false, On(kWrite, K::Silence, 0, 1),
         Own(&DFUSettings::heldLineTimeoutMs), DJ_GENERIC_DFU_ERROR, Image::Broken},
        {"HID: another reply to the line at 0", DFU_CAP_PURE_HID, false, On(kWrite, K::WrongEcho, 0, 1),
         Own(&DFUSettings::heldLineTimeoutMs), DJ_DEVICE_ERROR, Image::Broken},
        {"HID: no reply to the first byte", DFU_CAP_PURE_HID, false, On(kWrite, K::Silence, 0, 0),
         Own(&DFUSettings::firstByteTimeoutMs), DJ_SUCCESS, Image::Original},
        {"HID: another reply to the first byte", DFU_CAP_PURE_HID, false, On(kWrite, K::WrongEcho, 0, 0),
         Own(&DFUSettings::firstByteTimeoutMs), DJ_GENERIC_DFU_ERROR, Image::Original},
        {"HID: no reply to an erase page", DFU_CAP_PURE_HID, false, On(kErasePage, K::Silence, 3),
         Own(&DFUSettings::pageEraseTimeoutMs), DJ_DEVICE_ERROR, Image::Broken},
        {"HID: another reply to an erase page", DFU_CAP_PURE_HID, false, On(kErasePage, K::WrongEcho, 3),
         Own(&DFUSettings::pageEraseTimeoutMs), DJ_DEVICE_ERROR, Image::Broken},
        // The window is the first thing the engine asks with the command time.
        {"HID: no window", DFU_CAP_PURE_HID, false, On(kInfo, K::Silence), Own(&DFUSettings::commandTimeoutMs),
         DJ_RESOURCE_ERROR, Image::Original},
        {"HID: another reply to the window", DFU_CAP_PURE_HID, false, On(kInfo, K::WrongEcho),
         Own(&DFUSettings::commandTimeoutMs), DJ_RESOURCE_ERROR, Image::Original},
        {"HID: no reply to a signature line", DFU_CAP_PURE_HID, true, On(kLine, K::Silence, 2), After(kLine, 1),
         DJ_GENERIC_DFU_ERROR, Image::Broken},
        {"HID: another reply to a signature line", DFU_CAP_PURE_HID, true, On(kLine, K::WrongEcho, 2), After(kLine, 1),
         DJ_DEVICE_ERROR, Image::Broken},
        {"block: no reply to the erase", DFU_CAP_WENDLE_HID, false, On(kControl, K::Silence, 0, -1, 0),
         Own(&DFUSettings::blockEraseTimeoutMs), DJ_SUCCESS, Image::Original},
        {"block: another reply to the erase", DFU_CAP_WENDLE_HID, false, On(kControl, K::WrongEcho, 0, -1, 0),
         Own(&DFUSettings::blockEraseTimeoutMs), DJ_GENERIC_DFU_ERROR, Image::Broken},
        {"block: no reply to an opening", DFU_CAP_MINTRA_BRASSEL, false, On(kControl, K::Silence, 5, -1, 2),
         Own(&DFUSettings::openBlockTimeoutMs), DJ_GENERIC_DFU_ERROR, Image::Broken},
        // The sixth commit follows the sixth block's last line (the 48th).
        {"block: no reply to a commit", DFU_CAP_WENDLE_HID, true, On(kControl, K::Silence, 5, -1, 1), After(kLine, 47),
         DJ_GENERIC_DFU_ERROR, Image::Broken},
        {"block: no reply to the close", DFU_CAP_MINTRA_BRASSEL, false, On(kControl, K::Silence, 0, -1, 3),
         Own(&DFUSettings::closeTimeoutMs), DJ_GENERIC_DFU_ERROR, Image::Original},
        {"block: another reply to a line", DFU_CAP_WENDLE_HID, false, On(kLine, K::WrongEcho, 10), After(kLine, 9),
         DJ_GENERIC_DFU_ERROR, Image::Broken},
        {"block: no reply to a signature line", DFU_CAP_MINTRA_BRASSEL, true, On(kSignatureLine, K::Silence, 3),
         After(kSignatureLine, 2), DJ_GENERIC_DFU_ERROR, Image::Broken},
        {"block: another reply to a signature line", DFU_CAP_WENDLE_HID, true, On(kSignatureLine, K::WrongEcho, 3),
         After(kSignatureLine, 2), DJ_DEVICE_ERROR, Image::Broken},
    };
    const Data image = ImageHead(300);
    const Data signature = ImageFile("signature256.bin");
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Another reply must reach the engine while the command still waits,
        // and the command waits out its whole time (the reply is not its
        // own). The case runs with that time short first; a loaded machine
        // that delivers the reply only after the time ran out makes the
        // attempt meet a silence instead, and the case is made again with the
        // roomy time, which alone then decides it.
        const bool anotherReply = c.fault.kind == K::WrongEcho;
        for (const bool shortWait : {true, false}) {
            if (!shortWait && !anotherReply)
                break;
            FaultedRig faulted(c.capability, c.signedImage, c.fault, shortWait ? c.silence : Silence{}, 300 * 16);
            BootloaderRig& rig = faulted.rig;
            const DJ_STATUS status = faulted.Run(image, c.signedImage ? &signature : nullptr);
            if (shortWait && anotherReply && (status != c.status || rig.bootloader->image() != c.image))
                continue;
            EXPECT_EQ(status, c.status);
            // What the bootloader was left with decides where the unit goes: a
            // broken image brings the bootloader back, any other the receiver.
            // (The engine's last write may still be on its way to the model when
            // the engine returns; the unit moves only once the leave arrived.)
            if (c.image == Image::Broken) {
                EXPECT_TRUE(WaitUntil([&] { return rig.rig.unit->switches() == 2; }));
            } else {
                EXPECT_TRUE(WaitUntil([&] { return rig.rig.unit->mode() == sim::ReceiverUnit::Mode::Receiver; }));
            }
            EXPECT_TRUE(LastCommandIs(*rig.bootloader, kLeave));  // the recovery, or the end, leaves the bootloader
            EXPECT_EQ(rig.bootloader->image(), c.image);
            break;
        }
    }
}

// A line without reply: the rest of its block still goes, the block is not
// committed, the signature and the closing command still go.
TEST(BootloaderEngine, UnansweredLineFailsItsBlock)
{
    FaultedRig faulted(DFU_CAP_WENDLE_HID, true, On(kLine, Fault::Kind::Silence, 10), After(kLine, 9));
    BootloaderRig& rig = faulted.rig;
    const Data signature = ImageFile("signature256.bin");
    EXPECT_EQ(faulted.Run(ImageFile("image.hex"), &signature), DJ_GENERIC_DFU_ERROR);
    const auto commands = rig.bootloader->commands();
    EXPECT_EQ(CountCommands(commands, kLine), 16u);
    EXPECT_EQ(CountCommands(commands, kControl, 1), 1u);
    EXPECT_EQ(CountCommands(commands, kSignatureLine), 16u);
    EXPECT_EQ(CountCommands(commands, kControl, 3), 1u);
    EXPECT_EQ(MilestonesOf(rig.host.Events()), (std::vector<uint64_t>{5, 6, 1, 3}));
}

// A reply that comes after its command gave up is never taken for the next
// command: the last line of a block answered late fails the block, and the
// closing command is completed by its own reply.
TEST(BootloaderEngine, LateReplyIsNotTakenForTheNextCommand)
{
    FaultedRig faulted(DFU_CAP_MINTRA_BRASSEL, false, On(kLine, Fault::Kind::Late, 7), After(kLine, 6));
    BootloaderRig& rig = faulted.rig;
    EXPECT_EQ(faulted.Run(ImageFile("image.hex")), DJ_GENERIC_DFU_ERROR);
    const auto commands = rig.bootloader->commands();
    EXPECT_EQ(CountCommands(commands, kControl, 1), 0u);
    EXPECT_EQ(CountCommands(commands, kControl, 3), 1u);
    EXPECT_EQ(rig.bootloader->image(), Image::Broken);
}

// A bootloader slower than a real one (a simulated one on a busy machine):
// the lines of the image's first block answered 150 ms late. In the
// documented command time (50 ms) the update fails at such a line, as a real
// receiver's must; with a least reply time (DJ_SetLeastReplyTime) the engine
// waits for the answers and the bootloader takes the image. The least time
// raises only the shorter times of the answered commands: the longer ones
// and the leave's, which nothing answers, keep theirs.
TEST(BootloaderEngine, LateAnswersFailInTheDocumentedTimesAndPassInALeastReplyTime)
{
    constexpr size_t kLines = 64;
    const Data image = ImageHead(kLines);
    const Data signature = ImageFile("signature256.bin");
    const Data binary = ImageFile("image.bin");
    for (const bool least : {false, true}) {
        SCOPED_TRACE(least ? "a least reply time" : "the documented times");
        BootloaderRig rig(OptionsFor(DFU_CAP_WENDLE_HID, true, kLines * 16));
        DFUSettings documented;
        const std::vector<DFUSetting*> times = AnsweredCommandTimes(GetDFUSettings());
        const std::vector<DFUSetting*> documentedTimes = AnsweredCommandTimes(documented);
        for (size_t i = 0; i < times.size(); ++i)
            *times[i] = *documentedTimes[i];
        const uint32_t leave = GetDFUSettings().leaveTimeoutMs;
        if (least) {
            EXPECT_EQ(DJ_SetLeastReplyTime(DFUTimes::kRoomyMs), DJ_SUCCESS);
            EXPECT_EQ(GetDFUSettings().commandTimeoutMs, DFUTimes::kRoomyMs);
            EXPECT_EQ(GetDFUSettings().openBlockTimeoutMs, DFUTimes::kRoomyMs);
            EXPECT_EQ(GetDFUSettings().blockEraseTimeoutMs, documented.blockEraseTimeoutMs);
            EXPECT_EQ(GetDFUSettings().closeSignedTimeoutMs, documented.closeSignedTimeoutMs);
            EXPECT_EQ(GetDFUSettings().leaveTimeoutMs, leave);
        }
        Fault late = On(kLine, Fault::Kind::Delay);
        late.times = 8;
        late.delay = sim::Millis(150);
        rig.bootloader->addFault(late);
        auto engine = rig.EngineForBootloader(DFU_CAP_WENDLE_HID, rig.StartBootloader());
        const size_t logged = EngineLogText().size();
        const DJ_STATUS status = rig.Run(*engine, image, &signature);
        if (!least) {
            EXPECT_EQ(status, DJ_GENERIC_DFU_ERROR);
            const std::string log = EngineLogText().substr(logged);
            EXPECT_NE(log.find("No reply to T[c0], A[0000]"), std::string::npos) << log;
            EXPECT_EQ(rig.bootloader->image(), Image::Broken);
            continue;
        }
        EXPECT_EQ(status, DJ_SUCCESS);
        EXPECT_TRUE(FlashHolds(rig.bootloader->flash(), Data(binary.begin(), binary.begin() + kLines * 16)));
        EXPECT_TRUE(WaitUntil([&] { return rig.rig.unit->mode() == sim::ReceiverUnit::Mode::Receiver; }));
    }
}

// A bootloader that goes away in the middle of the image fails at once.
TEST(BootloaderEngine, UnpluggedMidImage)
{
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_MINTRA_BRASSEL}) {
        SCOPED_TRACE(NameOf(capability));
        BootloaderRig rig(OptionsFor(capability));
        const uint64_t bootloader = rig.StartBootloader();
        sim::hid::TransportFaults faults;
        faults.unplugAfterWrites = 600;
        rig.rig.world.backend->setFaults(rig.rig.unit->bootloaderId(), faults);
        // The library's enumerator stops a device whose node goes (on a
        // thread of its own); the rig's host follows no removals.
        const uint64_t node = rig.rig.unit->bootloaderId();
        std::thread stopper;
        const uint64_t token =
            rig.rig.world.backend->subscribe({nullptr, [&](uint64_t id) {
                                                  if (id != node)
                                                      return;
                                                  stopper = std::thread([&] {
                                                      if (CDevice* device = rig.rig.host.GetDevice(bootloader)) {
                                                          device->Stop();
                                                          rig.rig.host.ReleaseDevice(device);
                                                      }
                                                  });
                                              }});
        auto engine = rig.EngineForBootloader(capability, bootloader);
        DFUTimes::Answered();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.Run(*engine, ImageFile("image.hex")), DJ_GENERIC_DFU_ERROR);
        // 600 round trips and the failure: the write that unplugged it ends
        // with the device, not after its command time.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kUnnoticedUnplugBound);
        // The write that unplugged it never reached the bootloader, and nothing came after it.
        EXPECT_EQ(rig.bootloader->commands().size(), 600u);
        rig.rig.world.backend->unsubscribe(token);
        if (stopper.joinable())
            stopper.join();
    }
}

// The quit event ends an engine between two commands.
TEST(BootloaderEngine, QuitBetweenCommands)
{
    for (uint32_t capability : {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID}) {
        SCOPED_TRACE(NameOf(capability));
        BootloaderRig rig(OptionsFor(capability));
        auto engine = rig.EngineForBootloader(capability, rig.StartBootloader());
        rig.host.QuitAfterEvents(10);  // milestones 5, 6, 1 and some progress
        EXPECT_EQ(rig.Run(*engine, ImageFile("image.hex")), DJ_GENERIC_DFU_ERROR);
        const auto progress = Progress(rig.host.Events());
        ASSERT_FALSE(progress.empty());
        EXPECT_LT(progress.back(), 20u);
        EXPECT_TRUE(WaitUntil([&] { return LastCommandIs(*rig.bootloader, kLeave); }));
    }
}

// After a failed image the bootloader comes back, and the next attempt succeeds.
TEST(BootloaderEngine, RetryAfterFailure)
{
    FaultedRig faulted(DFU_CAP_PURE_HID, false, On(kWrite, Fault::Kind::Silence, 500), After(kWrite, 499));
    BootloaderRig& rig = faulted.rig;
    ASSERT_EQ(faulted.Run(ImageFile("image.hex")), DJ_GENERIC_DFU_ERROR);
    ASSERT_TRUE(WaitUntil([&] { return rig.rig.unit->switches() == 2; }));
    rig.bootloader->clearFaults();
    rig.bootloader->clearRecord();
    DFUTimes times;
    CHidDevice* again = rig.rig.host.OfferBootloader(rig.rig.world.Device(rig.rig.unit->bootloaderId()));
    ASSERT_NE(again, nullptr);
    auto retry = rig.EngineForBootloader(DFU_CAP_PURE_HID, again->GetHandle());
    EXPECT_EQ(rig.Run(*retry, ImageFile("image.hex")), DJ_SUCCESS);
    EXPECT_TRUE(FlashHolds(rig.bootloader->flash(), ImageFile("image.bin")));
    EXPECT_TRUE(rig.bootloader->violations().empty());
}
