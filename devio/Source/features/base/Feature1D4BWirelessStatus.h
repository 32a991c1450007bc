#pragma once
// 0x1D4B Wireless status: no functions; a notification when the radio link
// comes back.
#include "Feature.h"
#include "IFeature1D4BWirelessStatus.h"

namespace devio {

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
