#pragma once
// 0x1A00 Presenter control: a feature-information word, a vibration command
// and a block of presenter settings.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature1A00PresenterControl {
public:
    static constexpr int FeatureId = 0x1A00;

    virtual ~IFeature1A00PresenterControl() = default;
    virtual bool GetFeatureInfo(short* info) = 0;
    virtual bool Vibrate(short duration, Byte intensity) = 0;
    // Ten bytes, the 16-bit settings big-endian. The read-back block holds one
    // byte where this one writes the first two.
    virtual bool SetPresenterSettings(Byte setting1, Byte setting2, short setting3, Byte setting4, short setting5,
                                      Byte setting6, Byte setting7, Byte setting8) = 0;
    virtual bool GetPresenterSettings(Byte* setting1, short* setting3, Byte* setting4, short* setting5, Byte* setting6,
                                      Byte* setting7, Byte* setting8) = 0;
};

DEVIO_FEATURE_ANCHOR(1A00)

class Feature1A00PresenterControl : public Feature, public IFeature1A00PresenterControl {
public:
    DEVIO_FEATURE_CLASS(Feature1A00PresenterControl)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetFeatureInfo = 0, kVibrate = 1, kSetPresenterSettings = 2, kGetPresenterSettings = 3 };

    bool GetFeatureInfo(short* info) override;
    bool Vibrate(short duration, Byte intensity) override;
    bool SetPresenterSettings(Byte setting1, Byte setting2, short setting3, Byte setting4, short setting5,
                              Byte setting6, Byte setting7, Byte setting8) override;
    bool GetPresenterSettings(Byte* setting1, short* setting3, Byte* setting4, short* setting5, Byte* setting6,
                              Byte* setting7, Byte* setting8) override;
};

}  // namespace devio
