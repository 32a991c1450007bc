#pragma once
// Simulated battery features: 0x1000 (discharge levels and status) and 0x1001 (voltage).
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

// 0x1000: fn 0 level status, fn 1 capability; event 0 on a level change.
class BatteryLevelStatusFeature : public FeatureHandler {
public:
    struct Level {
        Byte discharge = 100;
        Byte nextDischarge = 50;
        Byte status = 0;  // 0 discharging, 1 recharging ...
    };
    struct Capability {
        Byte numberOfLevels = 4;
        Byte flags = 0;
        std::uint16_t nominalLife = 300;  // charge cycles
        Byte criticalLevel = 5;
    };

    BatteryLevelStatusFeature();
    Answer call(HidppDevice& device, const Request& request) override;

    void setCapability(Capability capability);
    Level level() const;
    // Stores the level and notifies it (event 0).
    void changeLevel(HidppDevice& device, Level level);

private:
    mutable std::mutex mutex_;
    Level level_;
    Capability capability_;
};

// 0x1001: fn 0 voltage and flags, fn 1 shows the battery status on the device; event 0.
class BatteryVoltageFeature : public FeatureHandler {
public:
    BatteryVoltageFeature();
    Answer call(HidppDevice& device, const Request& request) override;

    // flags: bit 7, bit 3 and bits 0-2 as the device reports them.
    void setVoltage(std::uint16_t millivolts, Byte flags);
    // Stores the voltage and notifies it (event 0).
    void changeVoltage(HidppDevice& device, std::uint16_t millivolts, Byte flags);
    std::size_t statusShown() const;  // fn 1 requests received

private:
    mutable std::mutex mutex_;
    std::uint16_t millivolts_ = 3900;
    Byte flags_ = 0;
    std::size_t shown_ = 0;
};

}  // namespace sim
