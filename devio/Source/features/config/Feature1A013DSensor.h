#pragma once
// 0x1A01 3D sensor: a block of sensor parameters, a choice among the sensor's
// modes, the sensor state, and events carrying three-axis readings.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature1A013DSensor {
public:
    static constexpr int FeatureId = 0x1A01;

    class RawXYZReport {
    public:
        using Source = IFeature1A013DSensor;
        virtual ~RawXYZReport() = default;
        virtual void onRawXYZReport(short /*x*/, short /*y*/, short /*z*/) {}
    };

    class Notif1Report {
    public:
        using Source = IFeature1A013DSensor;
        virtual ~Notif1Report() = default;
        virtual void onNotif1(short /*x*/, short /*y*/, short /*z*/) {}
    };

    virtual ~IFeature1A013DSensor() = default;
    // Twelve bytes, the 16-bit parameters big-endian; the device must answer
    // at least as many. The read-back block holds one byte where this one
    // writes the first two.
    virtual bool SetParameters(Byte param1, Byte param2, short param3, Byte param4, Byte param5, short param6,
                               short param7, short param8) = 0;
    virtual bool GetParameters(Byte* param1, short* param3, Byte* param4, Byte* param5, short* param6, short* param7,
                               short* param8) = 0;
    virtual bool GetNumOfModes(Byte* count) = 0;
    virtual bool SetMode(Byte mode) = 0;
    virtual bool Get3DSensorState(Byte* state) = 0;
};

DEVIO_FEATURE_ANCHOR(1A01)

class Feature1A013DSensor : public Feature,
                            public IFeature1A013DSensor,
                            public Producer<IFeature1A013DSensor::RawXYZReport>,
                            public Producer<IFeature1A013DSensor::Notif1Report> {
public:
    DEVIO_FEATURE_CLASS(Feature1A013DSensor)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kSetParameters = 0,
        kGetParameters = 1,
        kGetNumOfModes = 2,
        kSetMode = 3,
        kGet3DSensorState = 4,
    };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool SetParameters(Byte param1, Byte param2, short param3, Byte param4, Byte param5, short param6, short param7,
                       short param8) override;
    bool GetParameters(Byte* param1, short* param3, Byte* param4, Byte* param5, short* param6, short* param7,
                       short* param8) override;
    bool GetNumOfModes(Byte* count) override;
    bool SetMode(Byte mode) override;
    bool Get3DSensorState(Byte* state) override;
};

}  // namespace devio
