#pragma once
// 0x2205 Pointer motion scaling: one 16-bit scaling value.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature2205PointerMotionScaling {
public:
    static constexpr int FeatureId = 0x2205;

    virtual ~IFeature2205PointerMotionScaling() = default;
    // 0 to 65535; a null pointer only traces the value.
    virtual bool GetPointerScalingValue(int* currentScalingValue) = 0;
    // Claims the configuration; sends the low 16 bits.
    virtual bool SetPointerScalingValue(int currentScalingValue) = 0;
};

DEVIO_FEATURE_ANCHOR(2205)

class Feature2205PointerMotionScaling : public Feature, public IFeature2205PointerMotionScaling {
public:
    DEVIO_FEATURE_CLASS(Feature2205PointerMotionScaling)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetPointerScalingValue = 0, kSetPointerScalingValue = 1 };

    bool GetPointerScalingValue(int* currentScalingValue) override;
    bool SetPointerScalingValue(int currentScalingValue) override;
};

}  // namespace devio
