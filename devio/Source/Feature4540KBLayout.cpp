#include "Feature4540KBLayout.h"

#include "FeatureSettings.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature4540KBLayout";
}

DEVIO_FEATURE_ANCHOR_IMPL(4540, "Feature4540KBLayout")
DEVIO_REGISTER_FEATURE(Feature4540KBLayout)

Feature4540KBLayout::Feature4540KBLayout(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature4540KBLayout::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature4540KBLayout>(index, std::move(device));
}

bool Feature4540KBLayout::GetKeyboardLayout(int& layout)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, UseCache))
        return false;
    layout = reply[0];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4540KBLayout::GetKeyboardLayout(layout = %d)", layout);
    return true;
}

}  // namespace devio
