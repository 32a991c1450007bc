#pragma once
// Bootloader control feature 0x00C1: reads the bootloader control value and
// asks the device to enter its bootloader.
#include "Feature.h"

namespace devio {

class IFeature00c1DFUControl {
public:
    static constexpr int FeatureId = 0x00C1;

    class ConfigReport {
    public:
        using Source = IFeature00c1DFUControl;
        virtual ~ConfigReport() = default;
        virtual void onConfigReport(unsigned int /*swid*/, unsigned short /*value*/) {}
    };

    virtual ~IFeature00c1DFUControl() = default;
    virtual bool GetDFUControl(unsigned int* control) = 0;
    virtual bool SetDFUControl(bool enter, unsigned int a, unsigned int b, unsigned int c) = 0;
};

DEVIO_FEATURE_ANCHOR(00c1)

class Feature00c1DFUControl : public Feature,
                              public IFeature00c1DFUControl,
                              public Producer<IFeature00c1DFUControl::ConfigReport> {
public:
    DEVIO_FEATURE_CLASS(Feature00c1DFUControl)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetDFUControl = 0, kSetDFUControl = 1 };

    bool GetDFUControl(unsigned int* control) override;
    bool SetDFUControl(bool enter, unsigned int a, unsigned int b, unsigned int c) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;
};

}  // namespace devio
