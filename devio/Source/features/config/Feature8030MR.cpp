/*
 * Drives the 0x8030 MR key. SetLED sends 1 or 0, and event 0 becomes a pressed or released report.
 */
#include "Feature8030MR.h"

namespace devio {

DEVIO_FEATURE(8030, Feature8030MR)

bool Feature8030MR::SetLED(bool on) { return command(kSetLED, {static_cast<Byte>(on ? 1 : 0)}); }

// Bit 0 of byte 0: the key is down.
void Feature8030MR::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Other events, and empty ones, are dropped silently.
    if (event != 0 || data.empty())
        return;
    const bool pressed = (data[0] & 0x01) != 0;
    Producer<Report>::produce([pressed](Report* s) { s->onButtonReport(pressed); },
                              "IFeature8030MR::Report::onButtonReport");
}

}  // namespace devio
