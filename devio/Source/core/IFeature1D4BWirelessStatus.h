#pragma once
// The interface of 0x1D4B Wireless status (a notification when the radio
// link comes back), which the device object is written against;
// Feature1D4BWirelessStatus (features/base/) implements it.

namespace devio {

class IFeature1D4BWirelessStatus {
public:
    static constexpr int FeatureId = 0x1D4B;

    class Report {
    public:
        using Source = IFeature1D4BWirelessStatus;
        virtual ~Report() = default;
        virtual void onWirelessStatusEvent(bool /*reconnect*/, bool /*config_needed*/, bool /*powerswitch*/) {}
    };

    virtual ~IFeature1D4BWirelessStatus() {}
};

}  // namespace devio
