/*
 * Reads the device's platform without the cache, sets it with one command, and passes change
 * events to Report subscribers. SetPlatform neither claims the configuration nor stores anything.
 */
#include "Feature4530DualPlatform.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(4530, Feature4530DualPlatform)

bool Feature4530DualPlatform::GetPlatform(short* platform)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature4530DualPlatform::GetPlatform(*platform = %d, )",
                             kGetPlatform, {}, platform, NoCache);
}

bool Feature4530DualPlatform::SetPlatform(short platform)
{
    std::vector<Byte> reply;
    // Only the low byte goes out; a platform of 0x0102 sends 0x02.
    if (!sendFeatureCommand(kSetPlatform, {static_cast<Byte>(platform & 0xFF)}, reply, NoCache))
        return false;
    // The platform as the device echoes it.
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4530DualPlatform::SetPlatform(*platform = %d)", reply[0]);
    return true;
}

// Every event number carries the platform in byte 0.
void Feature4530DualPlatform::onFeatureReport(int, const std::vector<Byte>& data)
{
    // An empty event is ignored, since byte 0 is needed.
    if (data.empty())
        return;
    const short platform = data[0];
    Producer<Report>::produce([platform](Report* s) { s->onPlatformChangeEvent(platform); },
                              "Feature4530DualPlatform::Report::onPlatformChangeEvent");
}

}  // namespace devio
