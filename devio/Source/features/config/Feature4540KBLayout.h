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
    DEVIO_FEATURE_CLASS(Feature4540KBLayout)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetKeyboardLayout = 0 };

    bool GetKeyboardLayout(int& layout) override;
};

}  // namespace devio
