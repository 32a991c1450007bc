/*
 * Puts a device back into its out-of-box state through function 0, with no parameters and no
 * cache.
 */
#include "Feature1805OOBState.h"

#include <vector>

#include "xlog.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature1805OOBState";
}

DEVIO_FEATURE_ANCHOR_IMPL(1805, "Feature1805OOBState")
DEVIO_REGISTER_FEATURE(Feature1805OOBState)

Feature1805OOBState::Feature1805OOBState(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature1805OOBState::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature1805OOBState>(index, std::move(device));
}

bool Feature1805OOBState::SetOobState()
{
    std::vector<Byte> reply;
    // The reply's content is not examined; the trace runs only after the command has succeeded.
    if (!sendFeatureCommand(0, {}, reply, NoCache))
        return false;
    DEVIO_TRACE(kTag, 2, "Feature1805OOBState::SetOobState()");
    return true;
}

}  // namespace devio
