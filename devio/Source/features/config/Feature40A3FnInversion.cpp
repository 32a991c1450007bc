/*
 * Reads and sets the Fn inversion chosen by an index byte, and passes the device's change events
 * to Report subscribers. The getter and the event decode the same four-byte record. The setter
 * sends index and value directly, with no claim and no pending store.
 */
#include "Feature40A3FnInversion.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(40A3, Feature40A3FnInversion)

bool Feature40A3FnInversion::GetGlobalFnInversion(Byte& index, bool& inverted, bool& second, int* fourth)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetGlobalFnInversion, {index}, reply, 4, NoCache))
        return false;
    index = reply[0];
    inverted = reply[1] != 0;
    second = reply[2] != 0;
    // `fourth` is optional; a null pointer skips it.
    if (fourth)
        *fourth = reply[3];
    return true;
}

bool Feature40A3FnInversion::SetGlobalFnInversion(Byte index, bool inverted)
{
    const Byte value = inverted ? 1 : 0;
    return settings::send(*this, DEVIO_TRACE_SITE(kTag), kSetGlobalFnInversion, {index, value}, 4);
}

// Every event number carries the state record.
void Feature40A3FnInversion::onFeatureReport(int, const std::vector<Byte>& data)
{
    // Shorter events are dropped so that data[3] is never read past the end.
    if (data.size() < 4)
        return;
    const short index = data[0];
    const bool inverted = data[1] != 0, second = data[2] != 0;
    const int fourth = data[3];
    Producer<Report>::produce(
        [index, inverted, second, fourth](Report* s) { s->onFLockChange(index, inverted, second, fourth); },
        "Feature40A3FnInversion::Report::onFLockChange");
}

}  // namespace devio
