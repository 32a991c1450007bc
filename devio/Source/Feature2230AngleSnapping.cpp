#include "Feature2230AngleSnapping.h"

namespace devio {

DEVIO_FEATURE(2230, Feature2230AngleSnapping)

// A failed request traces; a reply without bytes fails with error 2 alone.
bool Feature2230AngleSnapping::GetAngleSnapping(bool& enabled)
{
    std::vector<Byte> reply;
    if (!sendFeatureCommand(0, {}, reply, NoCache)) {
        const ErrorSaver keep;
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2230AngleSnapping::GetAngleSnapping failed");
        return false;
    }
    if (!need(reply, 1))
        return false;
    enabled = reply[0] == 1;
    return true;
}

bool Feature2230AngleSnapping::SetAngleSnapping(bool enabled)
{
    std::vector<Byte> reply;
    return sendFeatureCommand(1, {static_cast<Byte>(enabled ? 1 : 0)}, reply, NoCache);
}

}  // namespace devio
