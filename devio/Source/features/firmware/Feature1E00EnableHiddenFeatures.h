#pragma once
// HID++ 2.0 feature 0x1E00: reads and switches the device's hidden features.
#include "Feature.h"

namespace devio {

class IFeature1E00EnableHiddenFeatures {
public:
    static constexpr int FeatureId = 0x1E00;

    virtual ~IFeature1E00EnableHiddenFeatures() = default;
    virtual bool GetEnableHiddenFeatures(bool& enabled) = 0;
    virtual bool SetEnableHiddenFeatures(bool enable) = 0;
};

DEVIO_FEATURE_ANCHOR(1e00)

class Feature1E00EnableHiddenFeatures : public Feature, public IFeature1E00EnableHiddenFeatures {
public:
    DEVIO_FEATURE_CLASS(Feature1E00EnableHiddenFeatures)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetEnableHiddenFeatures = 0, kSetEnableHiddenFeatures = 1 };

    bool GetEnableHiddenFeatures(bool& enabled) override;
    bool SetEnableHiddenFeatures(bool enable) override;
};

}  // namespace devio
