#pragma once
// 0x2240 Surface tuning: the sensor's calibration data and a calibration run
// whose shutter and surface-quality phases report their end by events.
#include <array>
#include <cstddef>
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

// The sensor's calibration record; the first three bytes are what the device
// takes back.
struct CalibrationData {
    std::array<Byte, 9> bytes{};

    Byte& operator[](std::size_t i) { return bytes[i]; }
    const Byte& operator[](std::size_t i) const { return bytes[i]; }
};

class IFeature2240SurfaceTuning {
public:
    static constexpr int FeatureId = 0x2240;

    class Report {
    public:
        using Source = IFeature2240SurfaceTuning;
        virtual ~Report() = default;
        virtual void onShutterCalibrationDone(bool /*success*/, Byte /*value*/) {}
        virtual void onSqualCalibrationDone(bool /*success*/, Byte /*value1*/, Byte /*value2*/) {}
    };

    virtual ~IFeature2240SurfaceTuning() = default;
    // A null record: false with error 46, nothing sent.
    virtual bool GetCalibrationData(CalibrationData* data) = 0;
    virtual bool SetCalibrationData(CalibrationData* data) = 0;
    virtual bool InitializeCalibration() = 0;
    virtual bool CalibrateShutter() = 0;
    virtual bool CalibrateSqual() = 0;
    virtual bool StopCalibration() = 0;
    virtual bool ExitCalibrationMode() = 0;
};

DEVIO_FEATURE_ANCHOR(2240)

class Feature2240SurfaceTuning : public Feature,
                                 public IFeature2240SurfaceTuning,
                                 public Producer<IFeature2240SurfaceTuning::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature2240SurfaceTuning)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetCalibrationData = 0,
        kSetCalibrationData = 1,
        kInitializeCalibration = 2,
        kCalibrateShutter = 3,
        kCalibrateSqual = 4,
        kStopCalibration = 5,
        kExitCalibrationMode = 6,
    };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetCalibrationData(CalibrationData* data) override;
    bool SetCalibrationData(CalibrationData* data) override;
    bool InitializeCalibration() override;
    bool CalibrateShutter() override;
    bool CalibrateSqual() override;
    bool StopCalibration() override;
    bool ExitCalibrationMode() override;
};

}  // namespace devio
