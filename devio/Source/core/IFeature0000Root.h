#pragma once
// The interface of 0x0000 Root (feature ID to index, protocol version and
// ping), which the device object is written against; Feature0000Root
// (features/base/) implements it.
#include "IFeature.h"

namespace devio {

using TargetSwBitValue = Byte;  // reply byte 1 of the protocol request

class IFeature0000Root {
public:
    static constexpr int FeatureId = 0x0000;
    virtual ~IFeature0000Root() {}
    virtual bool GetFeature(unsigned featureId, unsigned* featureIndex, bool* obsolete, bool* hidden, bool* engineering,
                            unsigned* version, Cached cached) = 0;
    virtual bool GetProtocolVersion(Byte ping, Byte* protocol, Byte* targetsw, Byte* pingEcho) = 0;
    virtual bool TargetSw(Byte* protocol, TargetSwBitValue* targetsw) = 0;
    virtual bool Ping(Byte value) = 0;
};

}  // namespace devio
