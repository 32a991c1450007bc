// DJ_CheckFirmwareFiles: the files of a receiver's update read and checked
// by the engine chosen for the device, without an update.
#include "LibraryRig.h"

#include "sim/firmware/TestFirmware.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

} // namespace

TEST(CheckFirmwareFiles, TheEngineOfTheDeviceReadsTheFiles)
{
    LibraryWorld world;
    world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL);
    world.backend->plug(sim::ReceiverBootloader::spec(0x5D07), std::make_shared<sim::ReceiverBootloader>());
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    const uint64_t bootloader = world.HandleOf(0x5D07, DJ_DEVICETYPE_HID_BOOTLOADER);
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
