#pragma once
// 0x0000 Root: feature ID to index, protocol version and ping. Always index 0.
#include "Feature.h"
#include "IFeature0000Root.h"

namespace devio {

DEVIO_FEATURE_ANCHOR(0000)

class Feature0000Root : public Feature, public IFeature0000Root {
public:
    DEVIO_FEATURE_CLASS(Feature0000Root)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetFeature = 0, kGetProtocolVersion = 1 };

    bool GetFeature(unsigned featureId, unsigned* featureIndex, bool* obsolete, bool* hidden, bool* engineering,
                    unsigned* version, Cached cached) override;
    bool GetProtocolVersion(Byte ping, Byte* protocol, Byte* targetsw, Byte* pingEcho) override;
    bool TargetSw(Byte* protocol, TargetSwBitValue* targetsw) override;
    bool Ping(Byte value) override;

private:
    std::mutex mutex_;
    bool targetSwKnown_ = false;
    Byte protocol_ = 0;
    Byte targetSw_ = 0;
};

}  // namespace devio
