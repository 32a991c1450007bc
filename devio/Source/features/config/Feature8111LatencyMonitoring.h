#pragma once
// 0x8111 Latency monitoring: capabilities, latency notifications switched on
// with six thresholds, and latency events.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8111LatencyMonitoring {
public:
    static constexpr int FeatureId = 0x8111;

    // The three capability bytes, in reply order.
    struct Capabilities {
        Byte value1 = 0;
        Byte value2 = 0;
        Byte value3 = 0;
    };
    // The eight values of a latency event, in event order.
    struct LatencyEventInfo {
        std::array<std::uint16_t, 8> values{};

        std::uint16_t& operator[](std::size_t i) { return values[i]; }
        const std::uint16_t& operator[](std::size_t i) const { return values[i]; }
    };

    class Report {
    public:
        using Source = IFeature8111LatencyMonitoring;
        virtual ~Report() = default;
        virtual void onLatencyEvent(const LatencyEventInfo& /*info*/) {}
    };

    virtual ~IFeature8111LatencyMonitoring() = default;
    virtual bool GetCapabilities(Capabilities& caps) = 0;
    // With `enable` exactly six thresholds; in every case strictly rising.
    // A list that fails: false with error 46, nothing sent. Each threshold
    // goes out as its low 8 bits; at most six are sent.
    virtual bool EnableNotifications(bool enable, unsigned char setting,
                                     const std::vector<unsigned int>& thresholds) = 0;
};

DEVIO_FEATURE_ANCHOR(8111)

class Feature8111LatencyMonitoring : public Feature,
                                     public IFeature8111LatencyMonitoring,
                                     public Producer<IFeature8111LatencyMonitoring::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature8111LatencyMonitoring)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetCapabilities = 0, kEnableNotifications = 1 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetCapabilities(Capabilities& caps) override;
    bool EnableNotifications(bool enable, unsigned char setting, const std::vector<unsigned int>& thresholds) override;

    static constexpr std::size_t ThresholdCount = 6;
};

}  // namespace devio
