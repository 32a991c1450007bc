#pragma once
// HID++ 2.0 feature 0x1806: writes the device's name into the device and sets a property byte.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1806ConfigurableDeviceProperties {
public:
    static constexpr int FeatureId = 0x1806;

    virtual ~IFeature1806ConfigurableDeviceProperties() = default;
    virtual bool getDeviceNameMaxCount(unsigned& count) = 0;
    // Writes name in pieces of at most 15 bytes at offset, offset + 15, ...;
    // refused with error 46, nothing sent, when a piece's offset would not fit one byte.
    virtual bool setDeviceName(unsigned offset, std::vector<Byte> name, unsigned chunk) = 0;
    virtual bool setDeviceNameCommit(unsigned length) = 0;
    virtual bool setDeviceProperties(unsigned value) = 0;
};

DEVIO_FEATURE_ANCHOR(1806)

class Feature1806ConfigurableDeviceProperties : public Feature, public IFeature1806ConfigurableDeviceProperties {
public:
    DEVIO_FEATURE_CLASS(Feature1806ConfigurableDeviceProperties)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetDeviceNameMaxCount = 0,
        kSetDeviceName = 1,
        kSetDeviceNameCommit = 2,
        kSetDeviceProperties = 3,
    };

    bool getDeviceNameMaxCount(unsigned& count) override;
    bool setDeviceName(unsigned offset, std::vector<Byte> name, unsigned chunk) override;
    bool setDeviceNameCommit(unsigned length) override;
    bool setDeviceProperties(unsigned value) override;
};

}  // namespace devio
