// What the wireless update tests stand on: the library with its update
// worker over the mouse's receiver, whose firmware family reaches its devices
// in update mode, and one device paired at index 1 that can be updated
// through it (a HID++ 2.0 mouse with battery and bootloader control, or a
// HID++ 1.0 device), with the device's update model.
#pragma once

#include "EngineRig.h"
#include "LibraryRig.h"
#include "TestSupport.h"

#include "sim/features/BatteryFeatures.h"
#include "sim/features/BootloaderControlFeatures.h"
#include "sim/receiver/DeviceUpdate.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace didid_test {

// `size` bytes of an image (no 15-byte run of zeros, no byte 0xFF).
Data WirelessImage(size_t size);
// The image as the device receives it: its last package filled with 0xFF.
Data PaddedImage(const Data& image);

class WirelessWorld {
public:
    struct Options {
        bool hidpp20 = true;        // else a HID++ 1.0 device
        bool inUpdateMode = false;  // paired while in its update mode ...
        bool linked = true;         // ... and linked, or waiting for the receiver to let it in
        sim::DeviceUpdate::Options update;
        uint32_t registerTimeoutMs = 0;  // the transport's wait for a reply (0: the tests' usual)
        Millis latency{0};               // of the receiver's replies
    };

    WirelessWorld();
    explicit WirelessWorld(Options options);

    // The image as a file of the test's own; DJ_ForceDFU of the device with it.
    DJ_STATUS Force(const Data& image, int silent = 1);
    std::optional<uint64_t> Result(uint64_t handle) { return world.client.FinalStatus(handle); }
    // The statistics lines of the wireless engine, oldest first.
    std::vector<std::string> StatisticsLines() const;
    // The fields of the last one (empty: none).
    std::vector<std::string> LastStatistics() const;
    // The version the device at index 1 reports now, read through the library.
    FirmwareVersion DeviceVersion();
    // The receiver's 0xF0 writes, in order.
    std::vector<sim::Bytes> UpdateRegisterWrites() const;
    sim::ReceiverModel& Receiver() { return *unit->receiver; }

    DFUTimes times;  // outlives the library
    LibraryWorld world;
    TempFolder folder;
    std::shared_ptr<sim::DeviceUpdate> update;
    std::shared_ptr<sim::CoreDevice> mouse;  // HID++ 2.0 only
    std::shared_ptr<sim::BatteryLevelStatusFeature> battery;
    std::shared_ptr<sim::BootloaderControlFeature> dfu;
    sim::ReceiverUnit* unit = nullptr;
    uint64_t receiver = 0;
    uint64_t device = 0;  // at index 1
};

}  // namespace didid_test
