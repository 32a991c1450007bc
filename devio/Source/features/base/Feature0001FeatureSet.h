#pragma once
// 0x0001 FeatureSet: the number of features and the ID at each index.
#include "Feature.h"
#include "IFeature0001FeatureSet.h"

namespace devio {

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
