/*
 * Sends the 0x1805 command that returns the device to its out-of-box state, tracing only on
 * success.
 */
#include "Feature1805OOBState.h"

#include <vector>

#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1805, Feature1805OOBState)

bool Feature1805OOBState::SetOobState()
{
    if (!command(kSetOobState))
        return false;
    DEVIO_TRACE(kTag, 2, "Feature1805OOBState::SetOobState()");
    return true;
}

}  // namespace devio
