#pragma once
// The interface of 0x0001 FeatureSet (the number of features and the ID at
// each index), which the device object is written against;
// Feature0001FeatureSet (features/base/) implements it.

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

}  // namespace devio
