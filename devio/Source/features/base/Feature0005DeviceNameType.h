#pragma once
// HID++ 2.0 feature 0x0005: the device's marketing name and device type.
#include <string>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature0005DeviceNameType {
public:
    static constexpr int FeatureId = 0x0005;

    // The device type byte as the device reports it; the values have no names here.
    enum Type : unsigned int {};

    virtual ~IFeature0005DeviceNameType() = default;
    virtual bool GetCount(unsigned int* count) = 0;
    virtual bool GetDeviceName(Byte charIndex, std::vector<Byte>* piece) = 0;
    virtual bool GetDeviceType(Byte* type) = 0;
    virtual bool GetDeviceType(Type& type) = 0;
    virtual bool GetDeviceName(std::string* name) = 0;
};

DEVIO_FEATURE_ANCHOR(0005)

class Feature0005DeviceNameType : public Feature, public IFeature0005DeviceNameType {
public:
    DEVIO_FEATURE_CLASS(Feature0005DeviceNameType)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetCount = 0, kGetDeviceName = 1, kGetDeviceType = 2 };

    bool GetCount(unsigned int* count) override;
    bool GetDeviceName(Byte charIndex, std::vector<Byte>* piece) override;
    bool GetDeviceType(Byte* type) override;
    bool GetDeviceType(Type& type) override;
    bool GetDeviceName(std::string* name) override;

private:
    bool nameAssembled_ = false;
    std::string name_;
};

}  // namespace devio
