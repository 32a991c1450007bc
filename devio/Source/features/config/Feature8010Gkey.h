#pragma once
// 0x8010 G-keys: how many there are, their physical layout, handing them to
// software, and their state as events.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8010Gkey {
public:
    static constexpr int FeatureId = 0x8010;

    // The device's number for the physical layout (16 bits on the wire).
    enum GkeyLayout : unsigned int {};

    class Report {
    public:
        using Source = IFeature8010Gkey;
        virtual ~Report() = default;
        // The whole event, as the device sent it.
        virtual void onButtonReport(const std::vector<Byte>& /*data*/) {}
    };

    virtual ~IFeature8010Gkey() = default;
    // Cached: count and layout do not change.
    virtual bool GetCount(int& count) = 0;
    virtual bool GetPhysicalLayout(GkeyLayout& layout) = 0;
    virtual bool EnableSoftwareControl(bool enable) = 0;
};

DEVIO_FEATURE_ANCHOR(8010)

class Feature8010Gkey : public Feature, public IFeature8010Gkey, public Producer<IFeature8010Gkey::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature8010Gkey)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetCount = 0, kGetPhysicalLayout = 1, kEnableSoftwareControl = 2 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetCount(int& count) override;
    bool GetPhysicalLayout(GkeyLayout& layout) override;
    bool EnableSoftwareControl(bool enable) override;
};

}  // namespace devio
