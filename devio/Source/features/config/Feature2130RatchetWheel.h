#pragma once
// 0x2130 Ratchet wheel: one divert value and signed wheel-movement events.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature2130RatchetWheel {
public:
    static constexpr int FeatureId = 0x2130;

    class Report {
    public:
        using Source = IFeature2130RatchetWheel;
        virtual ~Report() = default;
        virtual void onWheelMovement(int /*delta1*/, int /*delta2*/) {}
    };

    virtual ~IFeature2130RatchetWheel() = default;
    // The device's byte, 0 to 255.
    virtual bool GetWheelMode(short* divert) = 0;
    // Claims the configuration; sends the low 8 bits.
    virtual bool SetWheelMode(short divert) = 0;
};

DEVIO_FEATURE_ANCHOR(2130)

class Feature2130RatchetWheel : public Feature,
                                public IFeature2130RatchetWheel,
                                public Producer<IFeature2130RatchetWheel::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature2130RatchetWheel)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetWheelMode = 0, kSetWheelMode = 1 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetWheelMode(short* divert) override;
    bool SetWheelMode(short divert) override;
};

}  // namespace devio
