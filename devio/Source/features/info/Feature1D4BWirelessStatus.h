#pragma once
// 0x1D4B Wireless status: no functions; a notification when the radio link
// comes back.
#include "Feature.h"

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

DEVIO_FEATURE_ANCHOR(1D4B)

class Feature1D4BWirelessStatus : public Feature,
                                  public IFeature1D4BWirelessStatus,
                                  public Producer<IFeature1D4BWirelessStatus::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature1D4BWirelessStatus)
    ~Feature1D4BWirelessStatus() override;

    void onFeatureReport(int event, const std::vector<Byte>& data) override;
};

}  // namespace devio
