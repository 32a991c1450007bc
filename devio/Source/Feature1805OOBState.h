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
    Feature1805OOBState(Byte index, std::weak_ptr<IDevice> device);
    static std::shared_ptr<Feature> create_feature(Byte index, std::weak_ptr<IDevice> device);

    bool SetOobState() override;
};

}  // namespace devio
