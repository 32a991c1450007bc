// DJ_CheckFirmwareFiles: the files of a receiver's update read and checked
// by the engine chosen for the device, without an update.
#include "LibraryRig.h"

#include "PackagingUtils.h"
#include "TestSupport.h"

#include "sim/firmware/TestFirmware.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace didid_test;

namespace {

// A folder of files for the test's life.
struct Files {
    Files()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/didid-check-XXXXXX";
        folder = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~Files()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string folder;
};

// A receiver and its bootloader, the library started: the bootloader's handle
// (0 when the library did not start).
uint64_t StartWithBootloader(LibraryWorld& world)
{
    world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL);
    world.backend->plug(sim::ReceiverBootloader::spec(0x5D07), std::make_shared<sim::ReceiverBootloader>());
    if (world.Initialize() != DJ_SUCCESS)
        return 0;
    return world.HandleOf(0x5D07, DJ_DEVICETYPE_HID_BOOTLOADER);
}

}  // namespace

TEST(CheckFirmwareFiles, TheEngineOfTheDeviceReadsTheFiles)
{
    LibraryWorld world;
    const uint64_t bootloader = StartWithBootloader(world);
    ASSERT_NE(bootloader, 0u);

    Files files;
    const auto& image = sim::firmware::receiverDemoImages().front();
    const auto bytes = sim::firmware::receiverImageBytes(image);
    const auto signature = sim::firmware::signatureBytes(image);
    const std::string hex = files.write("fw.hex", sim::firmware::toIntelHex(bytes));
    const std::string sig = files.write("fw.pkcs1", std::string(signature.begin(), signature.end()));
    const std::string garbage = files.write("a.hex", "these are not the receiver's firmware\n");
    const std::string empty = files.write("empty.hex", "");
    const std::string missing = files.folder + "/missing.hex";
    const std::string tooLong(600, 'p');

    struct Case {
        const char* what;
        uint64_t handle;
        const char* firmware;
        const char* signature;
        DJ_STATUS result;
    };
    const Case cases[] = {
        {"an image and its signature", bootloader, hex.c_str(), sig.c_str(), DJ_SUCCESS},
        {"an image without a signature", bootloader, hex.c_str(), nullptr, DJ_SUCCESS},
        {"no Intel HEX text", bootloader, garbage.c_str(), nullptr, DJ_RESOURCE_ERROR},
        {"an empty file", bootloader, empty.c_str(), nullptr, DJ_RESOURCE_ERROR},
        {"a missing file", bootloader, missing.c_str(), nullptr, DJ_RESOURCE_ERROR},
        {"a missing signature", bootloader, hex.c_str(), missing.c_str(), DJ_RESOURCE_ERROR},
        {"no path", bootloader, nullptr, nullptr, DJ_INVALID_PARAM},
        {"a path too long", bootloader, tooLong.c_str(), nullptr, DJ_INVALID_PARAM},
        {"an unknown handle", 0x5ABCDEF, hex.c_str(), nullptr, DJ_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DJ_CheckFirmwareFiles(c.handle, c.firmware, c.signature), c.result);
    }
    // The receiver in its application firmware: its engine reads the same files.
    const uint64_t receiver = world.HandleOf(0x5B07);
    ASSERT_NE(receiver, 0u);
    EXPECT_EQ(DJ_CheckFirmwareFiles(receiver, garbage.c_str(), nullptr), DJ_RESOURCE_ERROR);
    // No update was asked for.
    EXPECT_TRUE(world.worker.Requests().empty());
}

// The check refuses what an update would refuse before it writes: the file
// rules of the engines are the same ones, whether the files are checked alone
// or by an update.
TEST(CheckFirmwareFiles, TheEnginesFileRules)
{
    using sim::firmware::intelHexRecord;
    using Bytes = std::vector<std::uint8_t>;
    LibraryWorld world;
    world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL);
    world.backend->plug(sim::ReceiverBootloader::spec(0x5D01), std::make_shared<sim::ReceiverBootloader>());
    world.backend->plug(sim::ReceiverBootloader::spec(0x5D07), std::make_shared<sim::ReceiverBootloader>());
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    const uint64_t hid = world.HandleOf(0x5D01, DJ_DEVICETYPE_HID_BOOTLOADER);
    const uint64_t block = world.HandleOf(0x5D07, DJ_DEVICETYPE_HID_BOOTLOADER);
    ASSERT_NE(hid, 0u);
    ASSERT_NE(block, 0u);

    // One block of eight full lines from address 0, then what the case adds.
    std::string head;
    for (std::uint16_t k = 0; k < 8; ++k)
        head += intelHexRecord(0, std::uint16_t(16 * k), Bytes(16, std::uint8_t(k + 1)));
    Files files;
    const std::string emptyPackage(CPackagingUtils::kHeader, CPackagingUtils::kHeaderSize);
    struct Case {
        const char* what;
        std::string text;
        DJ_STATUS hidResult;
        DJ_STATUS blockResult;
        const char* reason;  // in the engine log after the block engine's check
    };
    const Case cases[] = {
        {"one block", head + sim::firmware::kIntelHexEnd, DJ_SUCCESS, DJ_SUCCESS, nullptr},
        {"a start address record of 4 bytes", head + intelHexRecord(3, 0, Bytes(4, 0)) + sim::firmware::kIntelHexEnd,
         DJ_SUCCESS, DJ_SUCCESS, nullptr},
        // What objcopy writes for a section crossing 64 KiB: its short line at
        // 0xFFF8 goes out as 16 bytes by the block engines, past any window.
        {"a short line at the window's end",
         head + intelHexRecord(0, 0xFFF8, Bytes(8, 0xA5)) + intelHexRecord(2, 0, {0x10, 0x00}) +
             intelHexRecord(0, 0, Bytes(8, 0x5A)) + sim::firmware::kIntelHexEnd,
         DJ_SUCCESS, DJ_RESOURCE_ERROR, "the line at fff8 is sent as fff8-10007, outside the window 0000-ffff"},
        {"a start address record of 2 bytes", head + intelHexRecord(3, 0, Bytes(2, 0)) + sim::firmware::kIntelHexEnd,
         DJ_RESOURCE_ERROR, DJ_RESOURCE_ERROR, nullptr},
        {"the line at address 0 last",
         intelHexRecord(0, 0x10, Bytes(16, 1)) + intelHexRecord(0, 0x20, Bytes(16, 2)) +
             intelHexRecord(0, 0, Bytes(16, 3)) + sim::firmware::kIntelHexEnd,
         DJ_RESOURCE_ERROR, DJ_RESOURCE_ERROR, nullptr},
        {"the package header and 11 bytes", emptyPackage + std::string(11, 'Z'), DJ_RESOURCE_ERROR, DJ_RESOURCE_ERROR,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = files.write("case.hex", c.text);
        EXPECT_EQ(DJ_CheckFirmwareFiles(hid, path.c_str(), nullptr), c.hidResult);
        EXPECT_EQ(DJ_CheckFirmwareFiles(block, path.c_str(), nullptr), c.blockResult);
        if (c.reason) {
            std::vector<char> log(1 << 16);
            uint32_t size = uint32_t(log.size());
            uint16_t left = 0;
            ASSERT_EQ(DJ_GetEngineLog(log.data(), &size, &left), DJ_SUCCESS);
            EXPECT_NE(std::string(log.data(), size).find(c.reason), std::string::npos);
        }
    }
    EXPECT_TRUE(world.worker.Requests().empty());
}

// What the check found of each file: the states a client names its refusals
// by. An image made for the simulated devices (the test marker at address 0)
// passes only when the client accepts one; the plain check lets it pass.
TEST(CheckFirmwareFiles, WhatWasFoundOfEachFile)
{
    LibraryWorld world;
    const uint64_t bootloader = StartWithBootloader(world);
    ASSERT_NE(bootloader, 0u);

    Files files;
    const auto& image = sim::firmware::receiverDemoImages().front();
    auto bytes = sim::firmware::receiverImageBytes(image);
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), std::string(sim::firmware::kMarker, 4));
    const auto signature = sim::firmware::signatureBytes(image);
    const std::string test = files.write("test.hex", sim::firmware::toIntelHex(bytes));
    bytes[0] = 'R';  // no longer the test marker
    const std::string real = files.write("real.hex", sim::firmware::toIntelHex(bytes));
    const std::string sig = files.write("fw.pkcs1", std::string(signature.begin(), signature.end()));
    const std::string garbage = files.write("a.hex", "these are not the receiver's firmware\n");
    const std::string empty = files.write("empty.hex", "");
    const std::string missing = files.folder + "/missing.hex";
    std::filesystem::create_directory(files.folder + "/folder.hex");
    const std::string folder = files.folder + "/folder.hex";

    struct Case {
        const char* what;
        std::string firmware;
        const char* signature;
        uint32_t acceptTestImage;
        DJ_STATUS result;
        DJ_FILESTATE firmwareState;
        DJ_FILESTATE signatureState;
    };
    const Case cases[] = {
        {"an image and its signature", real, sig.c_str(), 0, DJ_SUCCESS, DJ_FILE_READ, DJ_FILE_READ},
        {"a test image", test, sig.c_str(), 0, DJ_RESOURCE_ERROR, DJ_FILE_TEST_IMAGE, DJ_FILE_READ},
        {"a test image accepted", test, nullptr, 1, DJ_SUCCESS, DJ_FILE_READ, DJ_FILE_NOT_READ},
        {"a missing image", missing, sig.c_str(), 0, DJ_RESOURCE_ERROR, DJ_FILE_MISSING, DJ_FILE_READ},
        {"a missing signature", real, missing.c_str(), 0, DJ_RESOURCE_ERROR, DJ_FILE_READ, DJ_FILE_MISSING},
        {"an empty image", empty, nullptr, 0, DJ_RESOURCE_ERROR, DJ_FILE_UNREADABLE, DJ_FILE_NOT_READ},
        {"a folder", folder, missing.c_str(), 0, DJ_RESOURCE_ERROR, DJ_FILE_UNREADABLE, DJ_FILE_MISSING},
        {"refused by the engine", garbage, nullptr, 0, DJ_RESOURCE_ERROR, DJ_FILE_REFUSED, DJ_FILE_NOT_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DJ_FILECHECK check{};
        check.acceptTestImage = c.acceptTestImage;
        EXPECT_EQ(DJ_CheckFirmwareFilesEx(bootloader, c.firmware.c_str(), c.signature, &check), c.result);
        EXPECT_EQ(check.firmware, uint32_t(c.firmwareState));
        EXPECT_EQ(check.signature, uint32_t(c.signatureState));
    }
    EXPECT_EQ(DJ_CheckFirmwareFiles(bootloader, test.c_str(), sig.c_str()), DJ_SUCCESS);
    EXPECT_EQ(DJ_CheckFirmwareFilesEx(bootloader, test.c_str(), nullptr, nullptr), DJ_RESOURCE_ERROR);
    DJ_FILECHECK unknown{};
    EXPECT_EQ(DJ_CheckFirmwareFilesEx(0x5ABCDEF, real.c_str(), nullptr, &unknown), DJ_INVALID_HANDLE);
    EXPECT_EQ(unknown.firmware, uint32_t(DJ_FILE_NOT_READ));
    EXPECT_TRUE(world.worker.Requests().empty());
}

// A signature file is taken from one whole 16-byte line on, by the engine of
// the receiver and of its bootloader alike: the update sends the lines it
// holds. One without a whole line is refused, named by its state and its
// length in the engine log; an empty one cannot be read.
TEST(CheckFirmwareFiles, ASignatureOfOneWholeLineAtLeastIsTaken)
{
    LibraryWorld world;
    const uint64_t bootloader = StartWithBootloader(world);
    ASSERT_NE(bootloader, 0u);
    const uint64_t receiver = world.HandleOf(0x5B07);
    ASSERT_NE(receiver, 0u);

    Files files;
    const auto& image = sim::firmware::receiverDemoImages().front();
    const std::string hex = files.write("fw.hex", sim::firmware::toIntelHex(sim::firmware::receiverImageBytes(image)));
    const auto whole = sim::firmware::signatureBytes(image);
    struct Case {
        size_t size;
        DJ_STATUS result;
        DJ_FILESTATE signatureState;
    };
    const Case cases[] = {
        {0, DJ_RESOURCE_ERROR, DJ_FILE_UNREADABLE},
        {15, DJ_RESOURCE_ERROR, DJ_FILE_REFUSED},
        {16, DJ_SUCCESS, DJ_FILE_READ},
        {100, DJ_SUCCESS, DJ_FILE_READ},
        {128, DJ_SUCCESS, DJ_FILE_READ},
        {255, DJ_SUCCESS, DJ_FILE_READ},
        {256, DJ_SUCCESS, DJ_FILE_READ},
        {257, DJ_SUCCESS, DJ_FILE_READ},
        {300, DJ_SUCCESS, DJ_FILE_READ},
    };
    for (const Case& c : cases) {
        std::string bytes(whole.begin(), whole.end());
        bytes.resize(c.size, '\x5A');
        const std::string sig = files.write("fw.pkcs1", bytes);
        for (const uint64_t handle : {bootloader, receiver}) {
            SCOPED_TRACE(std::to_string(c.size) + " bytes, " + (handle == bootloader ? "bootloader" : "receiver"));
            DJ_FILECHECK check{};
            check.acceptTestImage = 1;
            EXPECT_EQ(DJ_CheckFirmwareFilesEx(handle, hex.c_str(), sig.c_str(), &check), c.result);
            EXPECT_EQ(DJ_CheckFirmwareFiles(handle, hex.c_str(), sig.c_str()), c.result);
            EXPECT_EQ(check.firmware, uint32_t(DJ_FILE_READ));
            EXPECT_EQ(check.signature, uint32_t(c.signatureState));
            if (c.signatureState == DJ_FILE_REFUSED) {
                std::vector<char> log(1 << 16);
                uint32_t size = uint32_t(log.size());
                uint16_t left = 0;
                ASSERT_EQ(DJ_GetEngineLog(log.data(), &size, &left), DJ_SUCCESS);
                EXPECT_NE(
                    std::string(log.data(), size).find("Signature file refused: " + std::to_string(c.size) + " bytes"),
                    std::string::npos);
            }
        }
    }
    EXPECT_TRUE(world.worker.Requests().empty());
}

// A check reads each file once: it makes one image of them, and lets it go,
// also when it refuses the image.
TEST(CheckFirmwareFiles, ReadsEachFileOnce)
{
    LibraryWorld world;
    const uint64_t bootloader = StartWithBootloader(world);
    ASSERT_NE(bootloader, 0u);

    Files files;
    const auto& image = sim::firmware::receiverDemoImages().front();
    const auto signature = sim::firmware::signatureBytes(image);
    const std::string hex = files.write("fw.hex", sim::firmware::toIntelHex(sim::firmware::receiverImageBytes(image)));
    const std::string sig = files.write("fw.pkcs1", std::string(signature.begin(), signature.end()));
    OpenCounter hexOpens(hex), sigOpens(sig);
    ASSERT_TRUE(hexOpens.Watching());
    ASSERT_TRUE(sigOpens.Watching());

    DJ_FILECHECK check{};
    check.acceptTestImage = 1;
    EXPECT_EQ(DJ_CheckFirmwareFilesEx(bootloader, hex.c_str(), sig.c_str(), &check), DJ_SUCCESS);
    EXPECT_EQ(hexOpens.Opens(), 1u);
    EXPECT_EQ(sigOpens.Opens(), 1u);
    // The demo image carries the test marker: refused once it was read.
    check.acceptTestImage = 0;
    EXPECT_EQ(DJ_CheckFirmwareFilesEx(bootloader, hex.c_str(), sig.c_str(), &check), DJ_RESOURCE_ERROR);
    EXPECT_EQ(check.firmware, uint32_t(DJ_FILE_TEST_IMAGE));
    EXPECT_EQ(hexOpens.Opens(), 2u);
    EXPECT_EQ(sigOpens.Opens(), 2u);
}
