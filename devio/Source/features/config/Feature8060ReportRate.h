#pragma once
// 0x8060 Report rate: the supported rates (as the device's list byte) and the
// current rate, 1 to 8 milliseconds.
#include "Feature.h"

namespace devio {

class IFeature8060ReportRate {
public:
    static constexpr int FeatureId = 0x8060;

    virtual ~IFeature8060ReportRate() = default;
    // Fills the one byte `list` points to. A null `list`: false with error 46.
    virtual bool GetReportRateList(unsigned char* list) = 0;
    // A null `rate`, or a rate the device gives outside 1 to 8: false with
    // error 46 (`*rate` untouched).
    virtual bool GetReportRate(unsigned char* rate) = 0;
    // A rate outside 1 to 8: false with error 46, nothing sent.
    virtual bool SetReportRate(unsigned char rate) = 0;
};

DEVIO_FEATURE_ANCHOR(8060)

class Feature8060ReportRate : public Feature, public IFeature8060ReportRate {
public:
    DEVIO_FEATURE_CLASS(Feature8060ReportRate)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetReportRateList = 0, kGetReportRate = 1, kSetReportRate = 2 };

    bool GetReportRateList(unsigned char* list) override;
    bool GetReportRate(unsigned char* rate) override;
    bool SetReportRate(unsigned char rate) override;
};

}  // namespace devio
