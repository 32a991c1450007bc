#pragma once
// 0x2110 Ratchet control mode: the wheel's mode and its automatic-disengage value.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature2110Tolvane {
public:
    static constexpr int FeatureId = 0x2110;

    virtual ~IFeature2110Tolvane() = default;
    virtual bool GetRatchetControlMode(unsigned int* mode, Byte* autoDisengage) = 0;
    // Sends the low 8 bits of `mode`; the outputs hold the device's echo.
    virtual bool SetRatchetControlMode(unsigned int mode, Byte autoDisengage, unsigned int* outMode,
                                       Byte* outAutoDisengage) = 0;
};

DEVIO_FEATURE_ANCHOR(2110)

class Feature2110Tolvane : public Feature, public IFeature2110Tolvane {
public:
    DEVIO_FEATURE_CLASS(Feature2110Tolvane)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetRatchetControlMode = 0, kSetRatchetControlMode = 1 };

    bool GetRatchetControlMode(unsigned int* mode, Byte* autoDisengage) override;
    bool SetRatchetControlMode(unsigned int mode, Byte autoDisengage, unsigned int* outMode,
                               Byte* outAutoDisengage) override;

private:
    bool modeRequest(int fn, const std::vector<Byte>& params, unsigned int* mode, Byte* autoDisengage);
};

}  // namespace devio
