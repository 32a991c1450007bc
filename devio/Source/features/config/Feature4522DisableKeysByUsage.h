#pragma once
// 0x4522 Disable keys by usage: switches keys of a keyboard off and on again
// by their HID usage codes. Each request is sent once; nothing is stored.
//
// A usage list in a request: the low byte of each usage code, in the caller's
// order, followed by one 0 byte.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature4522DKU {
public:
    static constexpr int FeatureId = 0x4522;

    virtual ~IFeature4522DKU() = default;
    // The number of usages that EnableKeys takes in one request.
    virtual bool GetCapabilities(int& maxCount) = 0;
    // Switches the keys off, 15 usages per request.
    virtual bool DisableKeys(const std::vector<int>& usages) = 0;
    // Switches the keys on again, at most maxCount usages in one request.
    virtual bool EnableKeys(const std::vector<int>& usages) = 0;
    virtual bool EnableAllKeys() = 0;
};

DEVIO_FEATURE_ANCHOR(4522)

class Feature4522DisableKeysByUsage : public Feature, public IFeature4522DKU {
public:
    DEVIO_FEATURE_CLASS(Feature4522DisableKeysByUsage)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetCapabilities = 0, kDisableKeys = 1, kEnableKeys = 2, kEnableAllKeys = 3 };

    bool GetCapabilities(int& maxCount) override;
    bool DisableKeys(const std::vector<int>& usages) override;
    bool EnableKeys(const std::vector<int>& usages) override;
    bool EnableAllKeys() override;
};

}  // namespace devio
