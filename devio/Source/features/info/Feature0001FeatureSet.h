#pragma once
// 0x0001 FeatureSet: the number of features and the ID at each index.
#include "Feature.h"

namespace devio {

class IFeature0001FeatureSet {
public:
    static constexpr int FeatureId = 0x0001;
    virtual ~IFeature0001FeatureSet() {}
    virtual bool GetCount(unsigned* count) = 0;
    // Note the order of the flags: the reverse of the root's GetFeature.
    virtual bool GetFeatureID(unsigned featureIndex, unsigned* featureID, bool* engineeringHidden, bool* swHidden,
                              bool* obsolete, unsigned* version) = 0;
};

DEVIO_FEATURE_ANCHOR(0001)

class Feature0001FeatureSet : public Feature, public IFeature0001FeatureSet {
public:
    DEVIO_FEATURE_CLASS(Feature0001FeatureSet)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetCount = 0, kGetFeatureID = 1 };

    bool GetCount(unsigned* count) override;
    bool GetFeatureID(unsigned featureIndex, unsigned* featureID, bool* engineeringHidden, bool* swHidden,
                      bool* obsolete, unsigned* version) override;
};

}  // namespace devio
