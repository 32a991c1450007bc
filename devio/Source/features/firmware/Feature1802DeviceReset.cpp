/*
 * Asks the device to reset itself through feature 0x1802, in one request with no parameters.
 */
#include "Feature1802DeviceReset.h"

#include <vector>

#include "FeatureSettings.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1802, Feature1802DeviceReset)

bool Feature1802DeviceReset::forceDeviceReset()
{
    std::vector<Byte> reply;
    return settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "forceDeviceReset", kForceDeviceReset, {}, reply, 0);
}

}  // namespace devio
