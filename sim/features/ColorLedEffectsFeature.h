#pragma once
// Simulated colour LED effects feature 0x8070: zones at locations, each with a
// list of effects; the active effect of each zone, software control, and the
// non-volatile settings (capability 1: the start-up lighting, three bytes).
#include <array>
#include <map>
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

class ColorLedEffectsFeature : public FeatureHandler {
public:
    struct Effect {
        std::uint16_t id = 0;
        std::uint16_t word1 = 0;
        std::uint16_t word2 = 0;
    };
    struct Zone {
        std::uint16_t location = 1;
        std::vector<Effect> effects;
        Byte extra = 0;
        Byte activeEffect = 0;
        Bytes activeParams = Bytes(10, 0);
    };

    // version: the feature version the root reports (the non-volatile
    // settings and functions 4 to 13 need 1 or more).
    explicit ColorLedEffectsFeature(Byte version = 2);
    Answer call(HidppDevice& device, const Request& request) override;

    void setZones(std::vector<Zone> zones);
    std::vector<Zone> zones() const;
    // The three bytes of a non-volatile setting.
    std::array<Byte, 3> nvConfig(std::uint16_t capability) const;
    void setNvConfig(std::uint16_t capability, std::array<Byte, 3> value);
    // New firmware: start-up lighting on, every zone on its first effect.
    void factoryReset();
    // Firmware that keeps a non-volatile setting's value in its third byte:
    // a write of (v, 0, 0) is stored, and read back, as (0, 0, v).
    void storeValuesInThirdByte(bool third);
    // Sends the synchronisation event (event 0) with `payload`.
    void sendSync(HidppDevice& device, const Bytes& payload);

private:
    mutable std::mutex mutex_;
    std::vector<Zone> zones_;
    std::map<std::uint16_t, std::array<Byte, 3>> nv_;
    bool swFirst_ = false, swSecond_ = false;
    bool thirdByte_ = false;
};

}  // namespace sim
