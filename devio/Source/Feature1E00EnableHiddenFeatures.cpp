/*
 * Reads and sets the hidden-features switch through functions 0 and 1, uncached. Both methods fail
 * with CommandResponseTooShort when the device answers with no bytes.
 */
#include "Feature1E00EnableHiddenFeatures.h"

#include <vector>

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1e00, Feature1E00EnableHiddenFeatures)

bool Feature1E00EnableHiddenFeatures::GetEnableHiddenFeatures(bool& enabled)
{
    std::vector<Byte> reply;
    if (!sendFeatureCommand(0, {}, reply, NoCache)) {
        DEVIO_TRACE(kTag, 3, "Feature1E00EnableHiddenFeatures::GetEnableHiddenFeatures failed");
        return false;
    }
    if (reply.empty()) {
        DEVIO_TRACE(kTag, 3, "Feature1E00EnableHiddenFeatures::GetEnableHiddenFeatures response too short");
        setError(CommandResponseTooShort);
        return false;
    }
    // Only a byte of exactly 1 counts as enabled, so 2 reads as false.
    enabled = reply[0] == 1;
    return true;
}

bool Feature1E00EnableHiddenFeatures::SetEnableHiddenFeatures(bool enable)
{
    std::vector<Byte> reply;
    if (!sendFeatureCommand(1, {static_cast<Byte>(enable ? 1 : 0)}, reply, NoCache)) {
        DEVIO_TRACE(kTag, 3, "Feature1E00EnableHiddenFeatures::SetEnableHiddenFeatures failed");
        return false;
    }
    if (reply.empty()) {
        DEVIO_TRACE(kTag, 3, "Feature1E00EnableHiddenFeatures::SetEnableHiddenFeatures response too short");
        setError(CommandResponseTooShort);
        return false;
    }
    DEVIO_TRACE(kTag, 3, "Hidden Features have been %s", enable ? "enabled" : "disabled");
    return true;
}

}  // namespace devio
