/*
 * Reads and sets the device's platform number through functions 0 and 1. The platform in each
 * non-empty event goes to Report subscribers through onPlatformChangeEvent.
 */
#include "Feature4530DualPlatform.h"

#include "FeatureSettings.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature4530DualPlatform";
}

DEVIO_FEATURE_ANCHOR_IMPL(4530, "Feature4530DualPlatform")
DEVIO_REGISTER_FEATURE(Feature4530DualPlatform)

Feature4530DualPlatform::Feature4530DualPlatform(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature4530DualPlatform::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature4530DualPlatform>(index, std::move(device));
}

bool Feature4530DualPlatform::GetPlatform(short* platform)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, NoCache))
        return false;
    // A null pointer still makes the request and traces the value.
    if (platform)
        *platform = reply[0];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4530DualPlatform::GetPlatform(*platform = %d, )", reply[0]);
    return true;
}

bool Feature4530DualPlatform::SetPlatform(short platform)
{
    std::vector<Byte> reply;
    // Only the low byte is sent, so 0x102 goes out as 2.
    if (!sendFeatureCommand(1, {static_cast<Byte>(platform & 0xFF)}, reply, NoCache))
        return false;
    // The platform as the device echoes it.
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4530DualPlatform::SetPlatform(*platform = %d)", reply[0]);
    return true;
}

// Every event number carries the platform in byte 0.
void Feature4530DualPlatform::onFeatureReport(int, const std::vector<Byte>& data)
{
    // Empty events are dropped.
    if (data.empty())
        return;
    const short platform = data[0];
    Producer<Report>::produce([platform](Report* s) { s->onPlatformChangeEvent(platform); },
                              "Feature4530DualPlatform::Report::onPlatformChangeEvent");
}

}  // namespace devio
