#pragma once
// 0x2400 Hybrid tracking: switches the hybrid tracking engine on and off,
// chooses its reporting mode, and reports its raw data and state changes.
#include <cstdint>
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

namespace HybridReporting {

// The reporting mode, one byte on the wire; what each value means lies with
// the device.
enum Mode : Byte {
    Mode0 = 0,
    Mode1 = 1,
    Mode255 = 255,
};

// The state-change record of event 1, field n from the event bytes noted.
struct SpeedInfo {
    std::uint16_t field1 = 0;  // byte 0
    std::int32_t field2 = 0;   // bytes 1-2, signed
    std::int32_t field3 = 0;   // bytes 3-4, signed
    std::int32_t field4 = 0;   // bytes 5-6, signed
    std::int32_t field5 = 0;   // bytes 7-8, signed
    std::uint16_t field6 = 0;  // bytes 9-10
    std::uint16_t field7 = 0;  // bytes 11-12
    std::uint32_t field8 = 0;  // bytes 14-15 (byte 13 is not used)
};

}  // namespace HybridReporting

class IFeature2400HybridTracking {
public:
    static constexpr int FeatureId = 0x2400;

    class Report {
    public:
        using Source = IFeature2400HybridTracking;
        virtual ~Report() = default;
        virtual void onHybridRawData(const std::vector<Byte>& /*data*/) {}
        virtual void onHybridStateChange(const HybridReporting::SpeedInfo& /*info*/) {}
    };

    virtual ~IFeature2400HybridTracking() = default;
    virtual bool IsHybridEngineEnabled(bool& enabled) = 0;
    virtual bool EnableHybridEngine(bool enable) = 0;
    // A byte other than 0, 1 or 0xFF: false with error 46, `mode` unchanged.
    virtual bool GetHybridReportingMode(HybridReporting::Mode& mode) = 0;
    virtual bool SetHybridReportingMode(HybridReporting::Mode mode) = 0;
};

DEVIO_FEATURE_ANCHOR(2400)

class Feature2400HybridTracking : public Feature,
                                  public IFeature2400HybridTracking,
                                  public Producer<IFeature2400HybridTracking::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature2400HybridTracking)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kIsHybridEngineEnabled = 0,
        kEnableHybridEngine = 1,
        kGetHybridReportingMode = 2,
        kSetHybridReportingMode = 3,
    };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool IsHybridEngineEnabled(bool& enabled) override;
    bool EnableHybridEngine(bool enable) override;
    bool GetHybridReportingMode(HybridReporting::Mode& mode) override;
    bool SetHybridReportingMode(HybridReporting::Mode mode) override;
};

}  // namespace devio
