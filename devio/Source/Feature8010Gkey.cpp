/*
 * Reads the G-key count and the physical layout, both through the cache, and switches software
 * control of the keys on or off. Qualifying button events are forwarded to Report subscribers.
 */
#include "Feature8010Gkey.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8010, Feature8010Gkey)

bool Feature8010Gkey::GetCount(int& count)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, UseCache))
        return false;
    count = reply[0];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature8010Gkey::GetCount(count = %d)", count);
    return true;
}

bool Feature8010Gkey::GetPhysicalLayout(GkeyLayout& layout)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 1, {}, reply, 2, UseCache))
        return false;
    // The layout is the 16-bit value that be16 builds from reply bytes 0 and 1.
    layout = static_cast<GkeyLayout>(be16(reply, 0));
    return true;
}

bool Feature8010Gkey::EnableSoftwareControl(bool enable)
{
    std::vector<Byte> reply;
    return sendFeatureCommand(2, {static_cast<Byte>(enable ? 1 : 0)}, reply, NoCache);
}

void Feature8010Gkey::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Only event 0 with at least four bytes is forwarded, as a copy of all its bytes.
    if (event != 0 || data.size() < 4)
        return;
    Producer<Report>::produce([data](Report* s) { s->onButtonReport(data); },
                              "IFeature8010Gkey::Report::onButtonReport");
}

}  // namespace devio
