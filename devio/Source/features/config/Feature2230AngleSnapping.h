#pragma once
// 0x2230 Angle snapping: on or off.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature2230AngleSnapping {
public:
    static constexpr int FeatureId = 0x2230;

    virtual ~IFeature2230AngleSnapping() = default;
    // On only when the device answers 1.
    virtual bool GetAngleSnapping(bool& enabled) = 0;
    virtual bool SetAngleSnapping(bool enabled) = 0;
};

DEVIO_FEATURE_ANCHOR(2230)

class Feature2230AngleSnapping : public Feature, public IFeature2230AngleSnapping {
public:
    DEVIO_FEATURE_CLASS(Feature2230AngleSnapping)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetAngleSnapping = 0, kSetAngleSnapping = 1 };

    bool GetAngleSnapping(bool& enabled) override;
    bool SetAngleSnapping(bool enabled) override;
};

}  // namespace devio
