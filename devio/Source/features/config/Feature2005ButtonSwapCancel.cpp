/*
 * Reads the 0x2005 swap mode directly from the device and writes it through pending_. Both a
 * direct write and a replay end in SetSwapModeNow, which claims the configuration before sending.
 * An unasked reply to kSetSwapMode is reported to subscribers as a setting change by another
 * program.
 */
#include "Feature2005ButtonSwapCancel.h"

namespace devio {

DEVIO_FEATURE(2005, Feature2005ButtonSwapCancel)

bool Feature2005ButtonSwapCancel::GetSwapMode(bool* mode)
{
    // The mode is read with NoCache, so each call asks the device.
    return settings::getByte(*this, kGetSwapMode, {}, mode, NoCache);
}

bool Feature2005ButtonSwapCancel::SetSwapMode(bool mode)
{
    return pending_.set(*this, DEVIO_TRACE_SITE(kTag), "Feature 0x2005 caching pending change", mode,
                        [this](bool value) { return SetSwapModeNow(value); });
}

bool Feature2005ButtonSwapCancel::SetSwapModeNow(bool mode)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    if (!settings::claim(*this, site))
        return false;
    // The mode goes out as a single byte, 1 or 0, and only after the claim succeeds.
    return settings::send(*this, site, kSetSwapMode, {static_cast<Byte>(mode ? 1 : 0)}, 1);
}

bool Feature2005ButtonSwapCancel::process_pending_changes(bool)
{
    // The deviceConfigured argument is not used here.
    return pending_.replay([this](bool value) { return SetSwapModeNow(value); });
}

// Another program's reply to kSetSwapMode holds the mode it set.
void Feature2005ButtonSwapCancel::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    if (fn != kSetSwapMode || data.empty())
        return;
    // Any non-zero byte counts as set; an empty reply was dropped above.
    const bool mode = data[0] != 0;
    Producer<SettingChange>::produce([swid, mode](SettingChange* s) { s->onSettingChange(swid, mode); },
                                     "Feature2005ButtonSwapCancel::SettingChange::onSettingChange");
}

}  // namespace devio
