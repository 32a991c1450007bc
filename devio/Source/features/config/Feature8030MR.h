#pragma once
// 0x8030 MR key: its LED and its events.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8030MR {
public:
    static constexpr int FeatureId = 0x8030;

    class Report {
    public:
        using Source = IFeature8030MR;
        virtual ~Report() = default;
        virtual void onButtonReport(const bool& /*pressed*/) {}
    };

    virtual ~IFeature8030MR() = default;
    virtual bool SetLED(bool on) = 0;
};

DEVIO_FEATURE_ANCHOR(8030)

class Feature8030MR : public Feature, public IFeature8030MR, public Producer<IFeature8030MR::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature8030MR)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kSetLED = 0 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool SetLED(bool on) override;
};

}  // namespace devio
