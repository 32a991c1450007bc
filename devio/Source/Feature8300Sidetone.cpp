#include "Feature8300Sidetone.h"

#include "FeatureSettings.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature8300Sidetone";
}

DEVIO_FEATURE_ANCHOR_IMPL(8300, "Feature8300Sidetone")
DEVIO_REGISTER_FEATURE(Feature8300Sidetone)

Feature8300Sidetone::Feature8300Sidetone(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature8300Sidetone::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature8300Sidetone>(index, std::move(device));
}

bool Feature8300Sidetone::getSidetoneLevel(int& level)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, NoCache))
        return false;
    level = reply[0];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature8300Sidetone::getSidetoneLevel(level = %d)", level);
    return true;
}

bool Feature8300Sidetone::setSidetoneLevel(const int& level)
{
    std::vector<Byte> reply;
    return sendFeatureCommand(1, {static_cast<Byte>(level)}, reply, NoCache);
}

}  // namespace devio
