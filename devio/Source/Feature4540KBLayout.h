#pragma once
// 0x4540 Keyboard layout: the keyboard's layout as a number.
#include "Feature.h"

namespace devio {

class IFeature4540KBLayout {
public:
    static constexpr int FeatureId = 0x4540;

    virtual ~IFeature4540KBLayout() = default;
    // Cached: the layout of a device does not change.
    virtual bool GetKeyboardLayout(int& layout) = 0;
};

DEVIO_FEATURE_ANCHOR(4540)

class Feature4540KBLayout : public Feature, public IFeature4540KBLayout {
public:
    Feature4540KBLayout(Byte index, std::weak_ptr<IDevice> device);
    static std::shared_ptr<Feature> create_feature(Byte index, std::weak_ptr<IDevice> device);

    bool GetKeyboardLayout(int& layout) override;
};

}  // namespace devio
