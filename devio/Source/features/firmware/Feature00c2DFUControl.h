#pragma once
// Bootloader control feature 0x00C2: bootloader status and entry into the
// bootloader (the device leaves and comes back in bootloader mode).
#include "Feature.h"

namespace devio {

class IFeature00c2DFUControl {
public:
    static constexpr int FeatureId = 0x00C2;

    class ConfigReport {
    public:
        using Source = IFeature00c2DFUControl;
        virtual ~ConfigReport() = default;
        virtual void onConfigReport(unsigned int /*swid*/, unsigned short /*value*/) {}
    };

    virtual ~IFeature00c2DFUControl() = default;
    virtual bool getDFUStatus(bool& status) = 0;
    virtual bool startDFU(bool enter, unsigned int entity) = 0;
};

DEVIO_FEATURE_ANCHOR(00c2)

class Feature00c2DFUControl : public Feature,
                              public IFeature00c2DFUControl,
                              public Producer<IFeature00c2DFUControl::ConfigReport> {
public:
    DEVIO_FEATURE_CLASS(Feature00c2DFUControl)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetDFUStatus = 0, kStartDFU = 1 };

    bool getDFUStatus(bool& status) override;
    // Writes the request and returns without waiting for a reply: the device
    // restarts into its bootloader.
    bool startDFU(bool enter, unsigned int entity) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;
};

}  // namespace devio
