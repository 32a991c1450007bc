/*
 * Asks the device to reset itself through function 0, uncached, and traces a failure.
 */
#include "Feature1802DeviceReset.h"

#include <vector>

#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1802, Feature1802DeviceReset)

bool Feature1802DeviceReset::forceDeviceReset()
{
    std::vector<Byte> reply;
    if (!sendFeatureCommand(0, {}, reply, NoCache)) {
        DEVIO_TRACE(kTag, 3, "Feature1802DeviceReset::forceDeviceReset failed");
        return false;
    }
    return true;
}

}  // namespace devio
