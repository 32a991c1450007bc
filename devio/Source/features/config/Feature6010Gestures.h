#pragma once
// 0x6010 Touch pad firmware gesture items: four bytes of eight on/off items
// each (item0 at bit 7).
#include "Feature.h"

namespace devio {

class IFeature6010Gestures {
public:
    static constexpr int FeatureId = 0x6010;

    struct Gestures6010 {
        bool item0 = false, item1 = false, item2 = false, item3 = false;
        bool item4 = false, item5 = false, item6 = false, item7 = false;
    };

    virtual ~IFeature6010Gestures() = default;
    virtual bool GetTouchpadFWItems(Gestures6010& a, Gestures6010& b, Gestures6010& c, Gestures6010& d) = 0;
    // Writes the first item record.
    virtual bool SetTouchpadFWItems(Gestures6010 items) = 0;
};

DEVIO_FEATURE_ANCHOR(6010)

class Feature6010Gestures : public Feature, public IFeature6010Gestures {
public:
    DEVIO_FEATURE_CLASS(Feature6010Gestures)

    bool GetTouchpadFWItems(Gestures6010& a, Gestures6010& b, Gestures6010& c, Gestures6010& d) override;
    bool SetTouchpadFWItems(Gestures6010 items) override;
};

}  // namespace devio
