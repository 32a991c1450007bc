#pragma once
// A Bluetooth Low Energy peripheral of the maker on the platform's test
// double (platform::ble), with the device-information service (serial number
// "2a25", PnP ID "2a50") and the HID++ service with its characteristic.
//
// It can host a report model: a write to the HID++ characteristic (a HID++
// report without its report ID and device index) reaches the model as the long
// report [0x11, 0xFF, value...] on the peripheral's own thread, never inside
// the write, and each answer comes back after the latency plus its own delay
// as a notification of the answer's bytes from byte 2 on.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CoreBluetooth/CoreBluetooth.h"
#include "sim/DeviceTiming.h"
#include "sim/models/ReportModel.h"

namespace sim::ble {

struct PeripheralOptions {
    std::string identifier = "ble-peripheral-1";
    std::string name = "Q620 Vorth Lumisk";
    std::string serial;
    std::uint16_t vendorId = 0x2F5A;
    std::uint16_t productId = 0xB020;
    std::vector<std::uint8_t> pnpId;  // empty: built from the two IDs above
    bool hidpp = true;                // the HID++ service is offered
    Millis latency{0};
    // The model's unsolicited input goes out as notifications too (turn off
    // when the model also serves a HID node, which then owns its sink).
    bool takeSink = true;
};

class HidppPeripheral {
public:
    HidppPeripheral(PeripheralOptions options, std::shared_ptr<ReportModel> model);
    ~HidppPeripheral();  // leaves the system (the central hears of it) and stops the thread
    HidppPeripheral(const HidppPeripheral&) = delete;
    HidppPeripheral& operator=(const HidppPeripheral&) = delete;

    const std::string& identifier() const { return options_.identifier; }
    CBPeripheral* peripheral() const { return peripheral_.get(); }
    // Sends an input report as a notification (its bytes from byte 2 on);
    // false when notifications are not on.
    bool notifyReport(const Bytes& report);
    // The values written to the HID++ characteristic, in order.
    std::vector<Bytes> written() const;
    bool notifying() const;
    // The PnP ID value: source 2, vendor and product little-endian, version 1.
    static std::vector<std::uint8_t> pnpIdOf(std::uint16_t vendorId, std::uint16_t productId);

private:
    void run();

    const PeripheralOptions options_;
    std::shared_ptr<ReportModel> model_;
    std::shared_ptr<CBPeripheral> peripheral_;
    mutable std::mutex mutex_;
    DeviceCondition cv_;
    struct Item {
        Bytes report;
        bool output = true;  // written by the host; false: the model's own input
    };
    std::deque<Item> inbox_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sim::ble
