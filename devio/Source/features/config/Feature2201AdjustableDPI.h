#pragma once
// 0x2201 Adjustable DPI: the number of sensors, each sensor's supported
// resolutions, its current and default resolution, and setting a resolution
// directly or clamped to the supported range.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature2201AdjustableDPI {
public:
    static constexpr int FeatureId = 0x2201;

    virtual ~IFeature2201AdjustableDPI() = default;
    virtual bool GetSensorCount(unsigned int& count) = 0;
    // The sensor's resolutions: single values, or the two ends of a range
    // with `step` (0 when the device gives none) between its values.
    virtual bool GetSensorDPIList(std::vector<unsigned short>& list, unsigned int& step, unsigned int index) = 0;
    virtual bool GetSensorDPI(unsigned short& dpi, unsigned int index) = 0;
    virtual bool GetDefaultDPI(unsigned short& dpi, unsigned int index) = 0;
    virtual bool SetSensorDPI(unsigned short dpi, unsigned int index) = 0;
    // Brings `dpi` within the first and last entries of the sensor's list
    // (the step is not applied) and sets it.
    virtual bool SetSensorDPIwithClamping(unsigned short dpi, unsigned int index) = 0;
};

DEVIO_FEATURE_ANCHOR(2201)

class Feature2201AdjustableDPI : public Feature, public IFeature2201AdjustableDPI {
public:
    DEVIO_FEATURE_CLASS(Feature2201AdjustableDPI)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetSensorCount = 0, kGetSensorDPIList = 1, kGetSensorDPI = 2, kSetSensorDPI = 3 };

    bool GetSensorCount(unsigned int& count) override;
    bool GetSensorDPIList(std::vector<unsigned short>& list, unsigned int& step, unsigned int index) override;
    bool GetSensorDPI(unsigned short& dpi, unsigned int index) override;
    bool GetDefaultDPI(unsigned short& dpi, unsigned int index) override;
    bool SetSensorDPI(unsigned short dpi, unsigned int index) override;
    bool SetSensorDPIwithClamping(unsigned short dpi, unsigned int index) override;
};

}  // namespace devio
