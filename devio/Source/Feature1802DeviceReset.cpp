#include "Feature1802DeviceReset.h"

#include <vector>

#include "xlog.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature1802DeviceReset";
}

DEVIO_FEATURE_ANCHOR_IMPL(1802, "Feature1802DeviceReset")
DEVIO_REGISTER_FEATURE(Feature1802DeviceReset)

Feature1802DeviceReset::Feature1802DeviceReset(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature1802DeviceReset::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature1802DeviceReset>(index, std::move(device));
}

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
