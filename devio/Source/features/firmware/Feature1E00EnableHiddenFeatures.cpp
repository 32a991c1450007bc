/*
 * Reads and sets the 0x1E00 hidden-features switch, each as one request carrying at most one byte.
 */
#include "Feature1E00EnableHiddenFeatures.h"

#include <vector>

#include "ErrorCode.h"
#include "FeatureSettings.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1e00, Feature1E00EnableHiddenFeatures)

bool Feature1E00EnableHiddenFeatures::GetEnableHiddenFeatures(bool& enabled)
{
    std::vector<Byte> reply;
    if (!settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "GetEnableHiddenFeatures", kGetEnableHiddenFeatures, {},
                           reply, 1))
        return false;
    // Only a reply byte of exactly 1 counts as enabled; 0, 2 or any other value reads as disabled.
    enabled = reply[0] == 1;
    return true;
}

bool Feature1E00EnableHiddenFeatures::SetEnableHiddenFeatures(bool enable)
{
    std::vector<Byte> reply;
    // The flag goes out as byte 1 or 0; beyond the request succeeding, the reply is not read.
    if (!settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "SetEnableHiddenFeatures", kSetEnableHiddenFeatures,
                           {static_cast<Byte>(enable ? 1 : 0)}, reply, 1))
        return false;
    DEVIO_TRACE(kTag, 3, "Hidden Features have been %s", enable ? "enabled" : "disabled");
    return true;
}

}  // namespace devio
