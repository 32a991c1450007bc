#pragma once
// 0x0020 Configuration cookie: a 16-bit value on the device that tells
// whether it still carries this program's settings.
#include "Feature.h"
#include "IFeature0020ConfigChange.h"

namespace devio {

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
