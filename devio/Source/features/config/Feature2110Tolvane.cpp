/*
 * Implements the 0x2110 ratchet control mode. The getter and the setter both go through
 * modeRequest, because both replies carry the mode and the auto-disengage byte.
 */
#include "Feature2110Tolvane.h"

namespace devio {

DEVIO_FEATURE(2110, Feature2110Tolvane)

// Both functions answer the mode byte and the auto-disengage byte.
bool Feature2110Tolvane::modeRequest(int fn, const std::vector<Byte>& params, unsigned int* mode, Byte* autoDisengage)
{
    std::vector<Byte> reply;
    // Two reply bytes are requested with NoCache. Each output is filled only when its pointer is
    // not null.
    if (!settings::get(*this, fn, params, reply, 2, NoCache))
        return false;
    if (mode)
        *mode = reply[0];
    if (autoDisengage)
        *autoDisengage = reply[1];
    return true;
}

bool Feature2110Tolvane::GetRatchetControlMode(unsigned int* mode, Byte* autoDisengage)
{
    return modeRequest(kGetRatchetControlMode, {}, mode, autoDisengage);
}

bool Feature2110Tolvane::SetRatchetControlMode(unsigned int mode, Byte autoDisengage, unsigned int* outMode,
                                               Byte* outAutoDisengage)
{
    // The mode is cut to its low byte, so 0x102 is sent as 0x02. The outputs come from the
    // device's reply, not from the request.
    return modeRequest(kSetRatchetControlMode, {static_cast<Byte>(mode), autoDisengage}, outMode, outAutoDisengage);
}

}  // namespace devio
