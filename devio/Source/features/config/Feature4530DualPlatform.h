#pragma once
// 0x4530 Dual platform: reads and sets the platform a two-platform device is
// set for, and reports the device's own changes. Each request is sent once.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature4530DualPlatform {
public:
    static constexpr int FeatureId = 0x4530;

    class Report {
    public:
        using Source = IFeature4530DualPlatform;
        virtual ~Report() = default;
        virtual void onPlatformChangeEvent(short /*platform*/) {}
    };

    virtual ~IFeature4530DualPlatform() = default;
    virtual bool GetPlatform(short* platform) = 0;
    // Sends the low byte of `platform`.
    virtual bool SetPlatform(short platform) = 0;
};

DEVIO_FEATURE_ANCHOR(4530)

class Feature4530DualPlatform : public Feature,
                                public IFeature4530DualPlatform,
                                public Producer<IFeature4530DualPlatform::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature4530DualPlatform)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetPlatform = 0, kSetPlatform = 1 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetPlatform(short* platform) override;
    bool SetPlatform(short platform) override;
};

}  // namespace devio
