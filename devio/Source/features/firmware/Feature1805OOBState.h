#pragma once
// HID++ 2.0 feature 0x1805: puts the device back into its out-of-box state.
#include "Feature.h"

namespace devio {

class IFeature1805OOBState {
public:
    static constexpr int FeatureId = 0x1805;

    virtual ~IFeature1805OOBState() = default;
    // True when the device acknowledged the request.
    virtual bool SetOobState() = 0;
};

DEVIO_FEATURE_ANCHOR(1805)

class Feature1805OOBState : public Feature, public IFeature1805OOBState {
public:
    DEVIO_FEATURE_CLASS(Feature1805OOBState)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kSetOobState = 0 };

    bool SetOobState() override;
};

}  // namespace devio
