#pragma once
// The interface of 0x0020 Configuration cookie, which the device object is
// written against; Feature0020ConfigChange (features/base/) implements it.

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

}  // namespace devio
