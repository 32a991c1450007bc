#pragma once
// Simulated LED control feature 0x1300: a list of LEDs with their type,
// capabilities, state and non-volatile setting.
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

class LedControlFeature : public FeatureHandler {
public:
    struct Led {
        Byte type = 1;  // 1 battery, 2 DPI, 3 profile, 4 logo, 5 cosmetic
        Byte physical = 1;
        std::uint16_t capabilities = 0x0003;
        Byte nvCapabilities = 0x0F;  // the non-volatile values the LED takes, as bits 1..4
        Byte nvConfig = 2;           // 1 always off, 2 always on, 3 none, 4 on then off
        Byte state = 0x02;
    };

    LedControlFeature();
    Answer call(HidppDevice& device, const Request& request) override;

    void setLeds(std::vector<Led> leds);
    std::vector<Led> leds() const;
    Byte nvConfig(std::size_t led) const;
    void setNvConfig(std::size_t led, Byte value);
    bool swControl() const;
    // New firmware: every LED back to always on.
    void factoryReset();

private:
    mutable std::mutex mutex_;
    std::vector<Led> leds_;
    bool swControl_ = false;
};

}  // namespace sim
