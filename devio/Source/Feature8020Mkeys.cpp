/*
 * Reads the M-key count through the cache, lights one M-key LED, and forwards the key byte of each
 * event 0 to Report subscribers.
 */
#include "Feature8020Mkeys.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8020, Feature8020Mkeys)

bool Feature8020Mkeys::GetCount(int& count)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, UseCache))
        return false;
    count = reply[0];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature8020Mkeys::GetCount(count = %d", count);
    return true;
}

// One bit per M-key: M1 0x01, M2 0x02, M3 0x04.
bool Feature8020Mkeys::SetMkeyLED(Mkey key)
{
    // Checked before the shift, so an unknown key fails with ErrInvalidArgument and no mask is
    // sent.
    if (key != M1 && key != M2 && key != M3) {
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    return sendFeatureCommand(1, {static_cast<Byte>(1u << (key - 1))}, reply, NoCache);
}

void Feature8020Mkeys::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Other events and empty ones are dropped.
    if (event != 0 || data.empty())
        return;
    const Byte keys = data[0];
    Producer<Report>::produce([keys](Report* s) { s->onButtonReport(keys); },
                              "IFeature8020Mkeys::Report::onButtonReport");
}

}  // namespace devio
