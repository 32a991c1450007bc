/*
 * Receives wireless-status notifications and passes each one to Report subscribers as
 * onWirelessStatusEvent with three flags. The constructor and destructor only trace.
 */
#include "Feature1D4BWirelessStatus.h"

namespace devio {

DEVIO_FEATURE_WITH_CONSTRUCTOR(1D4B, Feature1D4BWirelessStatus)

Feature1D4BWirelessStatus::Feature1D4BWirelessStatus(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "ctor");
}

Feature1D4BWirelessStatus::~Feature1D4BWirelessStatus() { xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "dtor"); }

void Feature1D4BWirelessStatus::onFeatureReport(int, const std::vector<Byte>& data)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature1D4BWirelessStatus::onFeatureReport");
    // The handler needs three data bytes. With two or fewer, it sets an error and notifies no
    // subscriber.
    if (data.size() <= 2) {
        setError(CommandResponseTooShort);
        return;
    }
    // Each flag is true only when its byte is exactly 1, so a value of 2 reads as false.
    const bool reconnect = data[0] == 1, configNeeded = data[1] == 1, powerSwitch = data[2] == 1;
    Producer<Report>::produce([reconnect, configNeeded, powerSwitch](
                                  Report* s) { s->onWirelessStatusEvent(reconnect, configNeeded, powerSwitch); },
                              "Feature1D4BWirelessStatus::Report::onWirelessStatusEvent");
}

}  // namespace devio
