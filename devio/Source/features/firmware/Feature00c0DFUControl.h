#pragma once
// Bootloader control feature 0x00C0: asks the device to enter its bootloader.
#include "Feature.h"

namespace devio {

class IFeature00c0DFUControl {
public:
    static constexpr int FeatureId = 0x00C0;

    class ConfigReport {
    public:
        using Source = IFeature00c0DFUControl;
        virtual ~ConfigReport() = default;
        virtual void onConfigReport(unsigned int /*swid*/, unsigned short /*value*/) {}
    };

    virtual ~IFeature00c0DFUControl() = default;
    virtual bool SetDFUMode() = 0;
};

DEVIO_FEATURE_ANCHOR(00c0)

class Feature00c0DFUControl : public Feature,
                              public IFeature00c0DFUControl,
                              public Producer<IFeature00c0DFUControl::ConfigReport> {
public:
    DEVIO_FEATURE_CLASS(Feature00c0DFUControl)

    // The HID++ functions of the feature.
    // Function 1 is never sent: another program's reply to it carries a
    // configuration value for the ConfigReport subscribers.
    enum Fn : std::uint8_t { kSetDFUMode = 0, kConfigReport = 1 };

    bool SetDFUMode() override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;
};

}  // namespace devio
