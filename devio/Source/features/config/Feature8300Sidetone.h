#pragma once
// 0x8300 Sidetone: a headset's sidetone level.
#include "Feature.h"

namespace devio {

class IFeature8300Sidetone {
public:
    static constexpr int FeatureId = 0x8300;

    virtual ~IFeature8300Sidetone() = default;
    virtual bool getSidetoneLevel(int& level) = 0;
    // Sends the low 8 bits of `level`.
    virtual bool setSidetoneLevel(const int& level) = 0;
};

DEVIO_FEATURE_ANCHOR(8300)

class Feature8300Sidetone : public Feature, public IFeature8300Sidetone {
public:
    DEVIO_FEATURE_CLASS(Feature8300Sidetone)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetSidetoneLevel = 0, kSetSidetoneLevel = 1 };

    bool getSidetoneLevel(int& level) override;
    bool setSidetoneLevel(const int& level) override;
};

}  // namespace devio
