/*
 * Serves the 0x8010 G-key feature through its three functions and turns event 0 into button
 * reports for subscribers. The count and layout are read through the settings helpers with
 * caching. Software control is a plain command.
 */
#include "Feature8010Gkey.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8010, Feature8010Gkey)

bool Feature8010Gkey::GetCount(int& count)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature8010Gkey::GetCount(count = %d)", kGetCount, {},
                             &count, UseCache);
}

bool Feature8010Gkey::GetPhysicalLayout(GkeyLayout& layout)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetPhysicalLayout, {}, reply, 2, UseCache))
        return false;
    // The layout is the 16-bit value be16 reads at offset 0 of the reply.
    layout = static_cast<GkeyLayout>(be16(reply, 0));
    return true;
}

bool Feature8010Gkey::EnableSoftwareControl(bool enable)
{
    return command(kEnableSoftwareControl, {static_cast<Byte>(enable ? 1 : 0)});
}

void Feature8010Gkey::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Only event 0 with at least four bytes is passed on, and the lambda keeps its own copy of the
    // data.
    if (event != 0 || data.size() < 4)
        return;
    Producer<Report>::produce([data](Report* s) { s->onButtonReport(data); },
                              "IFeature8010Gkey::Report::onButtonReport");
}

}  // namespace devio
