/*
 * Builds a simulated world for the wireless update tests. The constructor pairs one device at
 * index 1 behind the receiver, plugs the receiver, initializes the library and, for a linked
 * device, waits for the worker's first status pass. The helpers then drive an update and inspect
 * it: Force writes the image to a file, tells the update model what to expect and starts the
 * update. The others read back the statistics files, the device's firmware version and the
 * receiver's 0xF0 register writes.
 */
#include "WirelessRig.h"

#include "DJLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace didid_test {

namespace {

constexpr uint16_t kMouseReceiverPid = 0x5B07;
constexpr uint8_t kFamilyReachingDevices = 0x39;  // its firmware row carries flag bit 0

}  // namespace

Data WirelessImage(size_t size)
{
    Data image(size);
    // A fixed-seed linear congruential generator, so equal sizes give equal bytes, and a shorter
    // image is a prefix of a longer one.
    uint32_t state = 0x2545F491u;
    for (auto& byte : image) {
        state = state * 1103515245u + 12345u;
        // Bytes never reach 0 or 0xFF, so the 0xFF padding can always be told apart from image
        // data.
        byte = uint8_t(1 + (state >> 16) % 0xFE);  // 1..0xFE
    }
    return image;
}

Data PaddedImage(const Data& image)
{
    Data padded = image;
    // Rounds up to whole 15-byte packages: 31 bytes become 45, the last 14 being 0xFF; an empty
    // image stays empty.
    padded.resize((image.size() + 14) / 15 * 15, 0xFF);
    return padded;
}

WirelessWorld::WirelessWorld() : WirelessWorld(Options()) {}

WirelessWorld::WirelessWorld(Options options) : update(std::make_shared<sim::DeviceUpdate>(options.update))
{
    SetDFUWorker(nullptr);  // DJ_Initialize makes the real one
    // Zero keeps whatever timeout the settings already hold.
    if (options.registerTimeoutMs != 0)
        GetDJSettings().registerTimeoutMs = options.registerTimeoutMs;
    sim::ReceiverModel::Options receiverOptions;
    receiverOptions.type = DJ_WIRELESS_GAMING_AMBREL;
    receiverOptions.lockSecond = Millis(10);
    receiverOptions.firmware.major = kFamilyReachingDevices;
    auto model = std::make_shared<sim::ReceiverModel>(receiverOptions);
    sim::PairedDevice paired = sim::PairedDevice::hidpp10Device();
    if (options.hidpp20) {
        mouse = std::make_shared<sim::CoreDevice>(true);
        battery = std::make_shared<sim::BatteryLevelStatusFeature>();
        dfu = std::make_shared<sim::BootloaderControlFeature>(0x00C0);
        mouse->addFeature(battery);
        mouse->addFeature(dfu);
        paired = sim::PairedDevice::hidpp20Device(mouse);
    }
    paired.name = "Lumisk";
    paired.update = update;
    paired.inUpdateMode = options.inUpdateMode;
    paired.linked = options.linked;
    // Index 1 is where every helper below looks for the device.
    model->pair(1, paired);
    sim::ReceiverUnit::Options unitOptions;
    unitOptions.receiverSpec = sim::ReceiverModel::spec(kMouseReceiverPid, std::nullopt, DJ_WIRELESS_GAMING_AMBREL);
    unitOptions.bootloaderSpec = sim::ReceiverBootloader::spec(0x5D07);
    world.units.push_back(std::make_unique<sim::ReceiverUnit>(world.backend, model, unitOptions));
    unit = world.units.back().get();
    unit->plug();
    // Faults are installed only for a non-zero latency, so the default world answers at once.
    if (options.latency != Millis(0)) {
        sim::hid::TransportFaults faults;
        faults.latency = options.latency;
        world.backend->setFaults(unit->receiverId(), faults);
    }
    EXPECT_EQ(world.Initialize(), DJ_SUCCESS);
    receiver = world.HandleOf(kMouseReceiverPid);
    device = world.Paired(receiver, 1);
    EXPECT_NE(device, 0u);
    // The worker's first status pass has reached the device before a test
    // begins: a late one would change the status an update has just set. (A
    // device that is not linked has no version to read: the pass leaves it.)
    auto statusSeen = [&] { return world.client.Find(DJ_EVENT_DFU_STATUS_CHANGED, device).has_value(); };
    if (options.linked) {
        EXPECT_TRUE(WaitUntil(statusSeen));
    }
    // Only this world's statistics: the test program's HOME outlives it.
    std::error_code ignored;
    // Errors are ignored: a missing folder just yields no entries.
    for (const auto& entry : std::filesystem::directory_iterator(DJLogger::Instance().StatisticsFolder(), ignored))
        std::filesystem::remove(entry.path(), ignored);
    DJLogger::Instance().SetStatistics(true);
}

DJ_STATUS WirelessWorld::Force(const Data& image, int silent)
{
    const std::string path = folder / "image.bin";
    WriteFile(path, image);
    // The model learns the expected image before the update starts, so it can judge what it
    // receives.
    update->setExpected(image);
    return DJ_ForceDFU(device, silent, 0, path.c_str(), 0, nullptr);
}

std::vector<std::string> WirelessWorld::StatisticsLines() const
{
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(DJLogger::Instance().StatisticsFolder(), ignored))
        files.push_back(entry.path());
    // Sorting by path orders the lines by file name, not by directory order.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("DFU Lite 1;", 0) == 0)
                lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> WirelessWorld::LastStatistics() const
{
    const auto lines = StatisticsLines();
    std::vector<std::string> fields;
    if (lines.empty())
        return fields;
    const std::string& line = lines.back();
    for (size_t start = 0;;) {
        const size_t end = line.find(';', start);
        // When no ';' is left, end is npos and substr takes the rest; "a;b;" yields "a", "b" and a
        // final empty field.
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return fields;
}

FirmwareVersion WirelessWorld::DeviceVersion()
{
    FirmwareVersion version;
    CEnumerator& enumerator = world.Enumerator();
    // The device is looked up afresh and released after reading, since GetDevice can return null.
    if (CDevice* d = enumerator.GetDevice(world.Paired(receiver, 1))) {
        version = d->GetFirmwareVersion();
        enumerator.ReleaseDevice(d);
    }
    return version;
}

std::vector<sim::Bytes> WirelessWorld::UpdateRegisterWrites() const
{
    std::vector<sim::Bytes> writes;
    for (const sim::RegisterAccess& a : unit->receiver->accesses())
        if (a.deviceIndex == 0xFF && a.subId == 0x80 && a.address == 0xF0)
            writes.push_back(sim::Bytes(a.params.begin(), a.params.begin() + 3));
    return writes;
}

}  // namespace didid_test
