/*
 * Reads and writes the 16-bit pointer scaling value. The getter needs a 2-byte reply and decodes
 * bytes 0-1. The setter claims the configuration, sends the value's low 16 bits and traces the
 * device's echo.
 */
#include "Feature2205PointerMotionScaling.h"

namespace devio {

DEVIO_FEATURE(2205, Feature2205PointerMotionScaling)

bool Feature2205PointerMotionScaling::GetPointerScalingValue(int* currentScalingValue)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetPointerScalingValue, {}, reply, 2, NoCache))
        return false;
    // Bytes 0-1 are decoded unsigned, so the result ranges from 0 to 65535.
    const int value = static_cast<int>(be16(reply, 0));
    if (currentScalingValue)
        *currentScalingValue = value;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature2205PointerMotionScaling::GetPointerScalingValue( *currentScalingValue = %d, )", value);
    return true;
}

// Claims the configuration; a failed send is not traced and the reply's
// length is not checked (missing bytes trace as 0).
bool Feature2205PointerMotionScaling::SetPointerScalingValue(int currentScalingValue)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    if (!settings::claim(*this, site))
        return false;
    std::vector<Byte> params;
    // For example, -1 is sent as 0xFFFF, which the getter later reads as 65535.
    put16(params, static_cast<unsigned>(currentScalingValue) & 0xFFFF);
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kSetPointerScalingValue, params, reply, NoCache))
        return false;
    xTrace2a(kTag, 2, site.function,
             "Feature2205PointerMotionScaling::SetPointerScalingValue(currentScalingValue = %d)",
             static_cast<int>(be16(reply, 0)));
    return true;
}

}  // namespace devio
