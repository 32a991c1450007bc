#pragma once
// 0x0020 Configuration cookie: a 16-bit value on the device that tells
// whether it still carries this program's settings.
#include "Feature.h"

namespace devio {

class IFeature0020ConfigChange {
public:
    static constexpr int FeatureId = 0x0020;

    // Another program wrote a cookie.
    class ConfigReport {
    public:
        using Source = IFeature0020ConfigChange;
        virtual ~ConfigReport() = default;
        virtual void onCookieSet(unsigned /*swid*/, unsigned short /*cookie*/) {}
    };

    virtual ~IFeature0020ConfigChange() {}
    virtual bool GetConfigurationCookie(unsigned short* cookie) = 0;
    // Writing 0 gives the configuration back.
    virtual bool SetConfigurationComplete(unsigned short cookie) = 0;
};

DEVIO_FEATURE_ANCHOR(0020)

class Feature0020ConfigChange : public Feature,
                                public IFeature0020ConfigChange,
                                public Producer<IFeature0020ConfigChange::ConfigReport> {
public:
    DEVIO_FEATURE_CLASS(Feature0020ConfigChange)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetConfigurationCookie = 0, kSetConfigurationComplete = 1 };

    bool GetConfigurationCookie(unsigned short* cookie) override;
    bool SetConfigurationComplete(unsigned short cookie) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;
};

}  // namespace devio
