#include "Feature1E00EnableHiddenFeatures.h"

#include <vector>

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature1E00EnableHiddenFeatures";
}

DEVIO_FEATURE_ANCHOR_IMPL(1e00, "Feature1E00EnableHiddenFeatures")
DEVIO_REGISTER_FEATURE(Feature1E00EnableHiddenFeatures)

Feature1E00EnableHiddenFeatures::Feature1E00EnableHiddenFeatures(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature1E00EnableHiddenFeatures::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature1E00EnableHiddenFeatures>(index, std::move(device));
}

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
