/*
 * Reads and sets the 16-bit configuration cookie. A SetConfigurationComplete response that arrives
 * without a pending request becomes an onCookieSet event for ConfigReport subscribers, with its
 * software ID and cookie.
 */
#include "Feature0020ConfigChange.h"

namespace devio {

DEVIO_FEATURE(0020, Feature0020ConfigChange)

bool Feature0020ConfigChange::GetConfigurationCookie(unsigned short* cookie)
{
    std::vector<Byte> rsp;
    // NoCache means the cookie is always read fresh. The reply must hold at least two bytes.
    if (!query(kGetConfigurationCookie, {}, rsp, 2, NoCache))
        return false;
    if (cookie)
        *cookie = static_cast<unsigned short>(be16(rsp, 0));
    return true;
}

bool Feature0020ConfigChange::SetConfigurationComplete(unsigned short cookie)
{
    std::vector<Byte> params;
    put16(params, cookie);
    return command(kSetConfigurationComplete, params);
}

void Feature0020ConfigChange::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature0020ConfigChange::onUnexpectedResponse(func=%d, swid=0x%x)", fn,
             swid);
    // Only SetConfigurationComplete responses with at least two data bytes are forwarded. Any
    // other unexpected response is only traced.
    if (fn != kSetConfigurationComplete || data.size() < 2)
        return;
    const auto cookie = static_cast<unsigned short>(be16(data, 0));
    Producer<ConfigReport>::produce([swid, cookie](ConfigReport* s) { s->onCookieSet(swid, cookie); },
                                    "Feature0020ConfigChange::ConfigReport::onCookieSet");
}

}  // namespace devio
