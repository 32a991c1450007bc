/*
 * Declares the battery voltage interface with its BatteryInfo record and Report listener, and the
 * Feature class that produces the reports.
 */
#pragma once
// HID++ 2.0 feature 0x1001: battery voltage with its flag fields.
#include <cstdint>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1001BatteryVoltage {
public:
    static constexpr int FeatureId = 0x1001;

    struct BatteryInfo {
        bool eventFlag = false;  // true in every record an event carries
        // Big-endian from bytes 0 and 1.
        std::uint16_t voltage = 0;
        // Top bit of the flag byte, mask 0x80.
        bool bit7 = false;
        // Flag byte mask 0x08.
        bool bit3 = false;
        // Low three bits of the flag byte, 0 to 7.
        std::uint32_t low3 = 0;
    };

    class Report {
    public:
        using Source = IFeature1001BatteryVoltage;
        virtual ~Report() = default;
        // Called from onFeatureReport for event 0.
        virtual void OnBatteryInfoChange(const BatteryInfo& info) { (void)info; }
    };

    virtual ~IFeature1001BatteryVoltage() = default;
    virtual bool getBatteryInfo(BatteryInfo& info) = 0;
    virtual bool showBatteryStatus() = 0;
};

DEVIO_FEATURE_ANCHOR(1001)

class Feature1001BatteryVoltage : public Feature,
                                  public IFeature1001BatteryVoltage,
                                  public Producer<IFeature1001BatteryVoltage::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature1001BatteryVoltage)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetBatteryInfo = 0, kShowBatteryStatus = 1 };

    bool getBatteryInfo(BatteryInfo& info) override;
    bool showBatteryStatus() override;

    void onFeatureReport(int event, const std::vector<Byte>& data) override;
};

}  // namespace devio
