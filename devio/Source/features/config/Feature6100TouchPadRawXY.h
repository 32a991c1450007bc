#pragma once
// 0x6100 Touch pad raw XY: the touch pad's description, the switch that makes
// the device send raw touch reports (two touch points each) and their
// decoding; tells subscribers when another program changes that switch.
#include <cstdint>
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature6100TouchPadRawXY {
public:
    static constexpr int FeatureId = 0x6100;

    struct touchPadInfo_s {
        std::uint16_t word0 = 0;
        std::uint16_t word2 = 0;
        std::uint8_t byte4 = 0;
        std::uint8_t byte5 = 0;
        std::uint8_t byte6 = 0;
        std::uint8_t byte7 = 0;
        std::uint8_t byte8 = 0;
        bool flag9 = false;
        std::uint8_t byte12 = 0;
        std::uint16_t word13 = 0;
        std::uint8_t byte15 = 0;
    };

    // One touch point of a raw touch report.
    struct Point {
        std::int32_t zeroA = 0;  // always 0
        std::int32_t zeroB = 0;  // always 0
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::uint32_t level1 = 0;
        std::uint32_t level2 = 0;
        std::uint32_t tag = 0;
    };
    // One raw touch report: a header and two touch points.
    struct DualXYData {
        std::uint32_t header = 0;
        Point point1;
        Point point2;
        bool bit0 = false;
        bool bit1 = false;
        bool bit2 = false;
        bool bit3 = false;
        std::uint32_t count = 0;
    };

    class Report {
    public:
        using Source = IFeature6100TouchPadRawXY;
        virtual ~Report() = default;
        virtual void onDualXYData(DualXYData /*data*/) {}
        // Another program (software ID `swid`) set the raw-report state.
        virtual void onModeChanged(unsigned int /*swid*/) {}
    };

    virtual ~IFeature6100TouchPadRawXY() = default;
    virtual bool GetTouchPadInfo(touchPadInfo_s* info) = 0;
    virtual bool GetRawReportState(Byte* state) = 0;
    // Claims the configuration; nothing is kept for a disconnected device.
    virtual bool SetRawReportState(Byte state) = 0;
};

DEVIO_FEATURE_ANCHOR(6100)

class Feature6100TouchPadRawXY : public Feature,
                                 public IFeature6100TouchPadRawXY,
                                 public Producer<IFeature6100TouchPadRawXY::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature6100TouchPadRawXY)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetTouchPadInfo = 0, kGetRawReportState = 1, kSetRawReportState = 2 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetTouchPadInfo(touchPadInfo_s* info) override;
    bool GetRawReportState(Byte* state) override;
    bool SetRawReportState(Byte state) override;

    bool SetRawReportStateNow(Byte state);
};

}  // namespace devio
