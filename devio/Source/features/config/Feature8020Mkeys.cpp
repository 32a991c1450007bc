/*
 * Serves the 0x8020 M-key feature: a cached key count, lighting one M-key's LED, and forwarding
 * byte 0 of event 0 to subscribers.
 */
#include "Feature8020Mkeys.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8020, Feature8020Mkeys)

bool Feature8020Mkeys::GetCount(int& count)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature8020Mkeys::GetCount(count = %d", kGetCount, {},
                             &count, UseCache);
}

// One bit per M-key: M1 0x01, M2 0x02, M3 0x04.
bool Feature8020Mkeys::SetMkeyLED(Mkey key)
{
    // Any value outside 1 to 3 is refused here, so the shift below stays within the low three
    // bits.
    if (key != M1 && key != M2 && key != M3) {
        setError(ErrInvalidArgument);
        return false;
    }
    return command(kSetMkeyLED, {static_cast<Byte>(1u << (key - 1))});
}

void Feature8020Mkeys::onFeatureReport(int event, const std::vector<Byte>& data)
{
    if (event != 0 || data.empty())
        return;
    // Only byte 0 is forwarded, and any later bytes are dropped.
    const Byte keys = data[0];
    Producer<Report>::produce([keys](Report* s) { s->onButtonReport(keys); },
                              "IFeature8020Mkeys::Report::onButtonReport");
}

}  // namespace devio
