#pragma once
// 0x8020 M-keys: how many there are, the LED of the active M-key, and key
// events.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8020Mkeys {
public:
    static constexpr int FeatureId = 0x8020;

    enum Mkey : int { M1 = 1, M2 = 2, M3 = 3 };

    class Report {
    public:
        using Source = IFeature8020Mkeys;
        virtual ~Report() = default;
        virtual void onButtonReport(const Byte& /*keys*/) {}
    };

    virtual ~IFeature8020Mkeys() = default;
    // Cached: the count does not change.
    virtual bool GetCount(int& count) = 0;
    // Lights the LED of M1, M2 or M3; any other key: false with error 46, nothing sent.
    virtual bool SetMkeyLED(Mkey key) = 0;
};

DEVIO_FEATURE_ANCHOR(8020)

class Feature8020Mkeys : public Feature, public IFeature8020Mkeys, public Producer<IFeature8020Mkeys::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature8020Mkeys)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetCount = 0, kSetMkeyLED = 1 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetCount(int& count) override;
    bool SetMkeyLED(Mkey key) override;
};

}  // namespace devio
