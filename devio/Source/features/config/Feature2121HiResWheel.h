#pragma once
// 0x2121 High-resolution wheel: the wheel's capabilities, its mode (three mode
// flags and two values), the ratchet switch state, wheel-movement and
// ratchet-switch events, and other programs' changes of the mode.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature2121HiResWheel {
public:
    static constexpr int FeatureId = 0x2121;

    class Report {
    public:
        using Source = IFeature2121HiResWheel;
        virtual ~Report() = default;
        virtual void onWheelMovement(bool /*highResolution*/, unsigned int /*periods*/, int /*delta1*/, int /*delta2*/)
        {}
    };

    class SettingChange {
    public:
        using Source = IFeature2121HiResWheel;
        virtual ~SettingChange() = default;
        // Another program (software ID `swid`) set the wheel mode.
        virtual void onSettingChange(unsigned int /*swid*/, bool /*mode0*/, bool /*mode1*/, bool /*mode2*/,
                                     unsigned int /*value1*/, unsigned int /*value2*/)
        {}
    };

    class RatchetSwitch {
    public:
        using Source = IFeature2121HiResWheel;
        virtual ~RatchetSwitch() = default;
        virtual void onRatchetSwitch(bool /*state*/) {}
    };

    virtual ~IFeature2121HiResWheel() = default;
    virtual bool GetWheelCapability(unsigned int* multiplier, bool* cap0, bool* cap1, bool* cap2, bool* cap3) = 0;
    virtual bool GetWheelMode(bool* mode0, bool* mode1, bool* mode2, unsigned int* value1, unsigned int* value2) = 0;
    // Claims the configuration; the outputs hold the device's echo.
    virtual bool SetWheelMode(bool mode0, bool mode1, bool mode2, unsigned int value1, unsigned int value2,
                              bool* outMode0, bool* outMode1, bool* outMode2, unsigned int* outValue1,
                              unsigned int* outValue2) = 0;
    virtual bool GetRatchetSwitchState(bool* state) = 0;
    // The forms without the third mode flag (read as not wanted, written as 0).
    virtual bool GetWheelMode(bool* mode0, bool* mode1, unsigned int* value1, unsigned int* value2) = 0;
    virtual bool SetWheelMode(bool mode0, bool mode1, unsigned int value1, unsigned int value2, bool* outMode0,
                              bool* outMode1, unsigned int* outValue1, unsigned int* outValue2) = 0;
};

DEVIO_FEATURE_ANCHOR(2121)

class Feature2121HiResWheel : public Feature,
                              public IFeature2121HiResWheel,
                              public Producer<IFeature2121HiResWheel::Report>,
                              public Producer<IFeature2121HiResWheel::SettingChange>,
                              public Producer<IFeature2121HiResWheel::RatchetSwitch> {
public:
    DEVIO_FEATURE_CLASS(Feature2121HiResWheel)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetWheelCapability = 0,
        kGetWheelMode = 1,
        kSetWheelMode = 2,
        kGetRatchetSwitchState = 3,
    };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetWheelCapability(unsigned int* multiplier, bool* cap0, bool* cap1, bool* cap2, bool* cap3) override;
    bool GetWheelMode(bool* mode0, bool* mode1, bool* mode2, unsigned int* value1, unsigned int* value2) override;
    bool SetWheelMode(bool mode0, bool mode1, bool mode2, unsigned int value1, unsigned int value2, bool* outMode0,
                      bool* outMode1, bool* outMode2, unsigned int* outValue1, unsigned int* outValue2) override;
    bool GetRatchetSwitchState(bool* state) override;
    bool GetWheelMode(bool* mode0, bool* mode1, unsigned int* value1, unsigned int* value2) override;
    bool SetWheelMode(bool mode0, bool mode1, unsigned int value1, unsigned int value2, bool* outMode0, bool* outMode1,
                      unsigned int* outValue1, unsigned int* outValue2) override;
};

}  // namespace devio
