#pragma once
// Simulated handlers of the features every HID++ 2.0 device of the maker has
// besides the root and the feature set: firmware information (0x0003), the
// configuration cookie (0x0020) and wireless status (0x1D4B).
#include <string>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

// 0x0003: entity count, unit and model IDs, and one record per firmware entity.
class FirmwareInfoFeature : public FeatureHandler {
public:
    struct Entity {
        Byte type = 0;                   // 0 application, 1 bootloader ...
        std::string prefix = "MPM";      // three characters (raw bytes, not checked)
        std::uint16_t version = 0x0100;  // BCD
        std::uint16_t build = 0x0001;    // BCD
        Byte rdnf = 0;
        Bytes extra = Bytes(7, 0);
    };

    FirmwareInfoFeature();
    Answer call(HidppDevice& device, const Request& request) override;

    // All setters may be called while the device is in use.
    void setEntities(std::vector<Entity> entities);
    std::vector<Entity> entities() const;
    void setEntity(std::size_t i, Entity entity);  // grows the list as needed
    void setUnitId(std::uint32_t unitId);
    void setTransport(std::uint16_t transport);
    void setModelIds(std::uint16_t pid1, std::uint16_t pid2 = 0, std::uint16_t pid3 = 0);
    void setExtendedModelId(Byte id);

private:
    mutable std::mutex mutex_;
    std::vector<Entity> entities_;
    std::uint32_t unitId_ = 0x12345678;
    std::uint16_t transport_ = 0;
    std::uint16_t pid1_ = 0, pid2_ = 0, pid3_ = 0;
    Byte extendedModelId_ = 0;
};

// 0x0020: one 16-bit configuration cookie, forgotten on reset.
class ConfigCookieFeature : public FeatureHandler {
public:
    ConfigCookieFeature();
    Answer call(HidppDevice& device, const Request& request) override;
    void onReset() override;

    std::uint16_t cookie() const;
    void setCookie(std::uint16_t cookie);  // silently, as if it had always been there
    // Another program writes `cookie` with its software ID: the device takes it
    // and the other program's reply is seen by every listener.
    void otherProgramWrites(HidppDevice& device, std::uint16_t cookie, unsigned swid);
    std::size_t writes() const;  // function-1 requests received

private:
    mutable std::mutex mutex_;
    std::uint16_t cookie_ = 0;
    std::size_t writes_ = 0;
};

// 0x1D4B: no functions; a notification when the radio link comes back.
class WirelessStatusFeature : public FeatureHandler {
public:
    WirelessStatusFeature();
    Answer call(HidppDevice& device, const Request& request) override;
    // Sends the notification (event 0) with the three status bytes.
    void sendStatus(HidppDevice& device, Byte reconnect, Byte configNeeded, Byte powerSwitch);
};

// A device with root, feature set, 0x0003, 0x0020 and (optionally) 0x1D4B,
// running one application entity "MPM" 0x0100 build 0x0001.
class CoreDevice : public HidppDevice {
public:
    explicit CoreDevice(bool wireless = false);
    std::shared_ptr<FirmwareInfoFeature> firmware;
    std::shared_ptr<ConfigCookieFeature> cookie;
    std::shared_ptr<WirelessStatusFeature> wireless;  // null unless wireless
};

}  // namespace sim
