#pragma once
// 0x6012 Touch pad firmware gesture items: four bytes of four on/off items
// each, in the low nibble (item0 at bit 3).
#include "Feature.h"

namespace devio {

class IFeature6012Gestures {
public:
    static constexpr int FeatureId = 0x6012;

    struct Gestures6012 {
        bool item0 = false, item1 = false, item2 = false, item3 = false;
    };

    virtual ~IFeature6012Gestures() = default;
    virtual bool GetTouchpadWin8FWItems(Gestures6012& a, Gestures6012& b, Gestures6012& c, Gestures6012& d) = 0;
    // Writes the first item record.
    virtual bool SetTouchpadWin8FWItems(Gestures6012 items) = 0;
};

DEVIO_FEATURE_ANCHOR(6012)

class Feature6012Gestures : public Feature, public IFeature6012Gestures {
public:
    DEVIO_FEATURE_CLASS(Feature6012Gestures)

    bool GetTouchpadWin8FWItems(Gestures6012& a, Gestures6012& b, Gestures6012& c, Gestures6012& d) override;
    bool SetTouchpadWin8FWItems(Gestures6012 items) override;
};

}  // namespace devio
