#include "Feature2230AngleSnapping.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature2230AngleSnapping";
}

DEVIO_FEATURE_ANCHOR_IMPL(2230, "Feature2230AngleSnapping")
DEVIO_REGISTER_FEATURE(Feature2230AngleSnapping)

Feature2230AngleSnapping::Feature2230AngleSnapping(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature2230AngleSnapping::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature2230AngleSnapping>(index, std::move(device));
}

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
