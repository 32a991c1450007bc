/*
 * Wraps the mouse button spy feature in settings helpers called with NoCache. The button map is
 * exactly MapSize bytes in both directions. Event 0 is decoded into a 16-bit button mask and
 * handed to Report listeners.
 */
#include "Feature8110MouseButtonSpy.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8110, Feature8110MouseButtonSpy)

bool Feature8110MouseButtonSpy::GetButtonCount(int* count)
{
    // A null pointer is rejected before any request is sent.
    if (!count) {
        setError(ErrInvalidArgument);
        return false;
    }
    return settings::getByte(*this, kGetButtonCount, {}, count, NoCache);
}

bool Feature8110MouseButtonSpy::StartSpy()
{
    std::vector<Byte> reply;
    // A 1-byte reply is required, but its contents are not used.
    return settings::get(*this, kStartSpy, {}, reply, 1, NoCache);
}

bool Feature8110MouseButtonSpy::StopSpy()
{
    std::vector<Byte> reply;
    return settings::get(*this, kStopSpy, {}, reply, 1, NoCache);
}

bool Feature8110MouseButtonSpy::GetButtonMap(std::vector<Byte>& map)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetButtonMap, {}, reply, MapSize, NoCache))
        return false;
    map.assign(reply.begin(), reply.begin() + MapSize);
    return true;
}

bool Feature8110MouseButtonSpy::SetButtonMap(const std::vector<Byte>& map)
{
    std::vector<Byte> params(MapSize);
    // With map {5, 6, 7}, the request is 5, 6, 7, 3, 4, … 15.
    for (std::size_t i = 0; i < MapSize; ++i)
        params[i] = i < map.size() ? map[i] : static_cast<Byte>(i);
    std::vector<Byte> reply;
    return settings::get(*this, kSetButtonMap, params, reply, MapSize, NoCache);
}

// Bytes 0-1: the button bits; the event has 8 bytes at least.
void Feature8110MouseButtonSpy::onFeatureReport(int event, const std::vector<Byte>& data)
{
    if (event != 0 || data.size() < 8)
        return;
    // Only bytes 0-1 are decoded, big-endian; the rest of the 8 or more bytes is ignored.
    const auto buttons = static_cast<unsigned short>(be16(data, 0));
    Producer<Report>::produce([buttons](Report* s) { s->onButtonReport(buttons); },
                              "Feature8110MouseButtonSpy::Report::onButtonReport");
}

}  // namespace devio
