#include "Feature2230AngleSnapping.h"

namespace devio {

DEVIO_FEATURE(2230, Feature2230AngleSnapping)

// A failed request traces; a reply without bytes fails with error 2 alone.
bool Feature2230AngleSnapping::GetAngleSnapping(bool& enabled)
{
    std::vector<Byte> reply;
    if (!settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "GetAngleSnapping", kGetAngleSnapping, {}, reply, 0) ||
        !need(reply, 1))
        return false;
    enabled = reply[0] == 1;
    return true;
}

bool Feature2230AngleSnapping::SetAngleSnapping(bool enabled)
{
    return command(kSetAngleSnapping, {static_cast<Byte>(enabled ? 1 : 0)});
}

}  // namespace devio
