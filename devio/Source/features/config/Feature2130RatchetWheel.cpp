#include "Feature2130RatchetWheel.h"

namespace devio {

DEVIO_FEATURE(2130, Feature2130RatchetWheel)

bool Feature2130RatchetWheel::GetWheelMode(short* divert)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature2130RatchetWheel::GetWheelMode(*divert  = %d, )",
                             kGetWheelMode, {}, divert, NoCache);
}

// Claims the configuration; a failed send is not traced.
bool Feature2130RatchetWheel::SetWheelMode(short divert)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    if (!settings::claim(*this, site))
        return false;
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kSetWheelMode, {static_cast<Byte>(divert)}, reply, NoCache))
        return false;
    xTrace2a(kTag, 2, site.function, "Feature2130RatchetWheel::SetWheelMode(divert = %d)", int(byteAt(reply, 0)));
    return true;
}

// Every event number carries the two signed deltas; a short event leaves
// error 2 on the input thread.
void Feature2130RatchetWheel::onFeatureReport(int, const std::vector<Byte>& data)
{
    if (data.size() < 3) {
        setError(CommandResponseTooShort);
        return;
    }
    const int delta1 = static_cast<signed char>(data[0]);
    const int delta2 = static_cast<signed char>(data[1]);
    Producer<Report>::produce([delta1, delta2](Report* s) { s->onWheelMovement(delta1, delta2); },
                              "Feature2130RatchetWheel::Report::onWheelMovement");
}

}  // namespace devio
