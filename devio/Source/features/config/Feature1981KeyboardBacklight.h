#pragma once
// 0x1981 Keyboard backlight: how long the backlight stays on, and an event
// when the device reports a backlight change.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1981KeyboardBacklight {
public:
    static constexpr int FeatureId = 0x1981;

    class Report {
    public:
        using Source = IFeature1981KeyboardBacklight;
        virtual ~Report() = default;
        virtual void onBacklightChangeEvent(short /*byte0*/, short /*byte1*/, short /*byte2*/) {}
    };

    virtual ~IFeature1981KeyboardBacklight() = default;
    // A null `duration`: the value is only traced.
    virtual bool GetBacklightDuration(short* duration) = 0;
    // Sends the low 8 bits of `duration`.
    virtual bool SetBacklightDuration(short duration) = 0;
};

DEVIO_FEATURE_ANCHOR(1981)

class Feature1981KeyboardBacklight : public Feature,
                                     public IFeature1981KeyboardBacklight,
                                     public Producer<IFeature1981KeyboardBacklight::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature1981KeyboardBacklight)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetBacklightDuration = 0, kSetBacklightDuration = 1 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetBacklightDuration(short* duration) override;
    bool SetBacklightDuration(short duration) override;
};

}  // namespace devio
