/*
 * Declares the battery level interface with its Report listener for level notifications, and the
 * Feature class that produces those reports. Report methods default to doing nothing, so a
 * listener overrides only what it needs.
 */
#pragma once
// HID++ 2.0 feature 0x1000: battery discharge levels and status.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1000BatteryUnifiedLevelStatus {
public:
    static constexpr int FeatureId = 0x1000;

    // Battery level notifications of the device.
    class Report {
    public:
        using Source = IFeature1000BatteryUnifiedLevelStatus;
        virtual ~Report() = default;
        // Values are single event bytes widened to short, so 0 to 255.
        virtual void onBatteryLevelStatus(short dischargeLevel, short dischargeNextLevel, short status)
        {
            (void)dischargeLevel;
            (void)dischargeNextLevel;
            (void)status;
        }
    };

    virtual ~IFeature1000BatteryUnifiedLevelStatus() = default;
    // Any output pointer may be null.
    virtual bool GetBatteryLevelStatus(short* BatteryDischargeLevel, short* BatteryDischargeNextLevel,
                                       short* BatteryStatus) = 0;
    // NominalBatteryLife comes from two bytes, so it is at most 65535.
    virtual bool GetBatteryCapability(short* NumberOfLevels, short* Flags, unsigned* NominalBatteryLife,
                                      unsigned* BatteryCriticalLevel) = 0;
};

DEVIO_FEATURE_ANCHOR(1000)

class Feature1000BatteryUnifiedLeveStatus : public Feature,
                                            public IFeature1000BatteryUnifiedLevelStatus,
                                            public Producer<IFeature1000BatteryUnifiedLevelStatus::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature1000BatteryUnifiedLeveStatus)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetBatteryLevelStatus = 0, kGetBatteryCapability = 1 };

    bool GetBatteryLevelStatus(short* BatteryDischargeLevel, short* BatteryDischargeNextLevel,
                               short* BatteryStatus) override;
    bool GetBatteryCapability(short* NumberOfLevels, short* Flags, unsigned* NominalBatteryLife,
                              unsigned* BatteryCriticalLevel) override;

    // Every event number is handled alike.
    void onFeatureReport(int event, const std::vector<Byte>& data) override;
};

}  // namespace devio
