#pragma once
// HID++ 2.0 feature 0x1802: makes the device reset itself.
#include "Feature.h"

namespace devio {

class IFeature1802DeviceReset {
public:
    static constexpr int FeatureId = 0x1802;

    virtual ~IFeature1802DeviceReset() = default;
    // True when the device acknowledged the reset request.
    virtual bool forceDeviceReset() = 0;
};

DEVIO_FEATURE_ANCHOR(1802)

class Feature1802DeviceReset : public Feature, public IFeature1802DeviceReset {
public:
    DEVIO_FEATURE_CLASS(Feature1802DeviceReset)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kForceDeviceReset = 0 };

    bool forceDeviceReset() override;
};

}  // namespace devio
