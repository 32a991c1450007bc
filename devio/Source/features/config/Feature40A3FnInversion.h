#pragma once
// 0x40A3 Fn inversion by index: reads and sets the Fn inversion selected by an
// index byte that the device echoes, and reports the device's own changes.
// The setter is sent once: it claims nothing and stores nothing.
//
// The state record (reply of function 0 and the event, at least 4 bytes):
// byte 0 the index, byte 1 inversion (nonzero = inverted), byte 2 a second
// flag (nonzero = set), byte 3 a fourth value.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature40A3FnInversion {
public:
    static constexpr int FeatureId = 0x40A3;

    class Report {
    public:
        using Source = IFeature40A3FnInversion;
        virtual ~Report() = default;
        virtual void onFLockChange(short /*index*/, bool /*inverted*/, bool /*second*/, int /*fourth*/) {}
    };

    virtual ~IFeature40A3FnInversion() = default;
    // Asks for the setting `index` holds on entry; `index` receives the device's echo.
    virtual bool GetGlobalFnInversion(Byte& index, bool& inverted, bool& second, int* fourth) = 0;
    virtual bool SetGlobalFnInversion(Byte index, bool inverted) = 0;
};

DEVIO_FEATURE_ANCHOR(40A3)

class Feature40A3FnInversion : public Feature,
                               public IFeature40A3FnInversion,
                               public Producer<IFeature40A3FnInversion::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature40A3FnInversion)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetGlobalFnInversion = 0, kSetGlobalFnInversion = 1 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetGlobalFnInversion(Byte& index, bool& inverted, bool& second, int* fourth) override;
    bool SetGlobalFnInversion(Byte index, bool inverted) override;
};

}  // namespace devio
