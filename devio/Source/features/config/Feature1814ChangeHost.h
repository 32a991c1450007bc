#pragma once
// HID++ 2.0 feature 0x1814: host slots of a multi-host device, switching host, per-host cookies.
#include <memory>

#include "Feature.h"

namespace devio {

class IFeature1814ChangeHost {
public:
    static constexpr int FeatureId = 0x1814;

    // Produced by this program's own SetCookie; the device sends no events for it.
    class CookieChange {
    public:
        using Source = IFeature1814ChangeHost;
        virtual ~CookieChange() = default;
        virtual void onCookieChange(std::shared_ptr<IDevice> device, short hostIndex, short cookie)
        {
            (void)device;
            (void)hostIndex;
            (void)cookie;
        }
    };

    virtual ~IFeature1814ChangeHost() = default;
    virtual bool GetHostInfo(short* nbHost, short* currHost, short* flags) = 0;
    virtual bool SetCurrentHost(short currHost, bool waitReply) = 0;
    // sizeOfCookiesArray: in, the room in cookies; out, the number of cookies stored.
    virtual bool GetCookies(short* sizeOfCookiesArray, short* cookies) = 0;
    virtual bool SetCookie(short hostIndex, short cookie) = 0;
};

DEVIO_FEATURE_ANCHOR(1814)

class Feature1814ChangeHost : public Feature,
                              public IFeature1814ChangeHost,
                              public Producer<IFeature1814ChangeHost::CookieChange> {
public:
    DEVIO_FEATURE_CLASS(Feature1814ChangeHost)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetHostInfo = 0, kSetCurrentHost = 1, kGetCookies = 2, kSetCookie = 3 };

    bool GetHostInfo(short* nbHost, short* currHost, short* flags) override;
    bool SetCurrentHost(short currHost, bool waitReply) override;
    bool GetCookies(short* sizeOfCookiesArray, short* cookies) override;
    bool SetCookie(short hostIndex, short cookie) override;
};

}  // namespace devio
