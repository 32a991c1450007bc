/*
 * Reads the global Fn inversion straight from the device, and sets it either at once or through
 * `pending_`. SetGlobalFnInversion hands the value and SetGlobalFnInversionNow to `pending_`.
 * process_pending_changes replays stored values through that same Now path, which claims the
 * configuration before sending. A reply to kSetGlobalFnInversion that this program did not request
 * is turned into a SettingChange notice.
 */
#include "Feature40A2FnInversion.h"

namespace devio {

DEVIO_FEATURE(40A2, Feature40A2FnInversion)

bool Feature40A2FnInversion::GetGlobalFnInversion(bool& inverted, bool& second)
{
    std::vector<Byte> reply;
    // Sends the parameter byte 0; byte 0 of the reply is the inversion and byte 1 the second flag.
    if (!settings::get(*this, kGetGlobalFnInversion, {0}, reply, 2, NoCache))
        return false;
    inverted = reply[0] != 0;
    second = reply[1] != 0;
    return true;
}

bool Feature40A2FnInversion::SetGlobalFnInversion(bool inverted)
{
    return pending_.set(*this, DEVIO_TRACE_SITE(kTag), "Feature 0x40A2 caching pending change", inverted,
                        [this](bool value) { return SetGlobalFnInversionNow(value); });
}

bool Feature40A2FnInversion::SetGlobalFnInversionNow(bool inverted)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    // Without the claim nothing is sent and false is returned.
    if (!settings::claim(*this, site))
        return false;
    return settings::send(*this, site, kSetGlobalFnInversion, {static_cast<Byte>(inverted ? 1 : 0)}, 2);
}

bool Feature40A2FnInversion::process_pending_changes(bool)
{
    return pending_.replay([this](bool value) { return SetGlobalFnInversionNow(value); });
}

// Another program's reply to kSetGlobalFnInversion holds the inversion it set.
void Feature40A2FnInversion::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    // The empty check keeps data[0] from being read past the end.
    if (fn != kSetGlobalFnInversion || data.empty())
        return;
    const bool inverted = data[0] != 0;
    Producer<SettingChange>::produce([swid, inverted](SettingChange* s) { s->onSettingChange(swid, inverted); },
                                     "Feature40A2FnInversion::SettingChange::onSettingChange");
}

}  // namespace devio
