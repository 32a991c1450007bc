#pragma once
// 0x1BC0 Report HID usages: tells the device which HID usages of one usage
// page a program wants reported, and reports usage events back.
#include <cstdint>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1BC0ReportHIDUsages {
public:
    static constexpr int FeatureId = 0x1BC0;

    // One usage page and usages of it. A request sends the low 16 bits of
    // each usage; an event fills them from single bytes.
    struct UsagePackage {
        unsigned usagePage = 0;
        std::vector<std::uint32_t> usages;
    };

    class Report {
    public:
        using Source = IFeature1BC0ReportHIDUsages;
        virtual ~Report() = default;
        virtual void OnUsageEvent(const UsagePackage& /*package*/) {}
    };

    virtual ~IFeature1BC0ReportHIDUsages() = default;
    // Sends nothing.
    virtual bool getInfo() = 0;
    // Sends the usages, 2 to 6 per request (fewer than 2 are not sent: false).
    virtual bool reportUsages(Byte leading, UsagePackage package) = 0;
    virtual bool resetAllUsages() = 0;
};

DEVIO_FEATURE_ANCHOR(1BC0)

class Feature1BC0ReportHIDUsages : public Feature,
                                   public IFeature1BC0ReportHIDUsages,
                                   public Producer<IFeature1BC0ReportHIDUsages::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature1BC0ReportHIDUsages)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kReportUsages = 1, kResetAllUsages = 2 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool getInfo() override;
    bool reportUsages(Byte leading, UsagePackage package) override;
    bool resetAllUsages() override;
};

}  // namespace devio
