/*
 * Issues the multi-host calls. GetHostInfo and SetCookie go through query with 2 as the reply size
 * they read, while GetCookies copies a reply of whatever length arrives into the caller's array.
 * SetCookie also tells CookieChange listeners once the device has answered the write. Any output
 * pointer of GetHostInfo may be null.
 */
#include "Feature1814ChangeHost.h"

#include <vector>

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE_QUIET(1814, Feature1814ChangeHost)

bool Feature1814ChangeHost::GetHostInfo(short* nbHost, short* currHost, short* flags)
{
    std::vector<Byte> reply;
    if (!query(kGetHostInfo, {}, reply, 2, NoCache))
        return false;
    // Devices that answer with two bytes have no flags.
    const short flagsValue = reply.size() >= 3 ? reply[2] : 0;
    if (nbHost)
        *nbHost = reply[0];
    if (currHost)
        *currHost = reply[1];
    if (flags)
        *flags = flagsValue;
    DEVIO_TRACE(kTag, 2, "Feature1814ChangeHost::GetHostInfo( *nbHost = %d, *currHost = %d  *flags = %d)", reply[0],
                reply[1], flagsValue);
    return true;
}

bool Feature1814ChangeHost::SetCurrentHost(short currHost, bool waitReply)
{
    const std::vector<Byte> params{static_cast<Byte>(currHost)};
    bool ok;
    if (waitReply) {
        ok = command(kSetCurrentHost, params);
    } else {
        // The device may leave for the other host before it answers.
        ok = sendFeatureCommand(kSetCurrentHost, params);
    }
    if (ok)
        DEVIO_TRACE(kTag, 2, "Feature1814ChangeHost::SetCurrentHost(currHost = %d)", currHost);
    return ok;
}

bool Feature1814ChangeHost::GetCookies(short* sizeOfCookiesArray, short* cookies)
{
    // The room must be at least 1 before anything is sent.
    if (!sizeOfCookiesArray || *sizeOfCookiesArray < 1 || !cookies) {
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kGetCookies, {}, reply, NoCache))
        return false;
    const std::size_t n = reply.size();
    // A reply longer than the room is refused without copying, and *sizeOfCookiesArray keeps its
    // input value. With room 4 and a 6-byte reply, nothing is stored.
    if (static_cast<std::size_t>(*sizeOfCookiesArray) < n) {
        setError(ErrInvalidArgument);
        return false;
    }
    *sizeOfCookiesArray = static_cast<short>(n);
    for (std::size_t i = 0; i < n; ++i)
        cookies[i] = reply[i];
    DEVIO_TRACE(kTag, 2, "Feature1814ChangeHost::GetCookies(sizeOfCookiesArray = %d)", static_cast<int>(n));
    return true;
}

bool Feature1814ChangeHost::SetCookie(short hostIndex, short cookie)
{
    std::vector<Byte> reply;
    // hostIndex and cookie are sent as their low bytes only.
    if (!query(kSetCookie, {static_cast<Byte>(hostIndex), static_cast<Byte>(cookie)}, reply, 2, NoCache))
        return false;
    // The trace shows the two bytes the device echoed, not the arguments.
    DEVIO_TRACE(kTag, 2, "Feature1814ChangeHost::SetCookie(hostIndex = %d cookie = %d )", reply[0], reply[1]);
    std::shared_ptr<IDevice> dev = device();
    // Listeners receive the caller's full short values and the device, which the lambda holds as a
    // shared_ptr for as long as the lambda exists.
    Producer<CookieChange>::produce(
        [dev, hostIndex, cookie](CookieChange* s) { s->onCookieChange(dev, hostIndex, cookie); },
        "Feature1814ChangeHost::CookieChange::onCookieChange");
    return true;
}

}  // namespace devio
