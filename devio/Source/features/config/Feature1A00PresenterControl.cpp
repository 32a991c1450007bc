/*
 * Packs and unpacks presenter-control requests, with 16-bit fields going through put16 and be16.
 * Each getter sends one zero parameter byte, asks for a fixed reply size and skips any null output
 * pointer.
 */
#include "Feature1A00PresenterControl.h"

#include <cstdint>

namespace devio {

DEVIO_FEATURE(1A00, Feature1A00PresenterControl)

bool Feature1A00PresenterControl::GetFeatureInfo(short* info)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetFeatureInfo, {0x00}, reply, 2, NoCache))
        return false;
    if (info)
        *info = static_cast<std::int16_t>(be16(reply, 0));
    return true;
}

bool Feature1A00PresenterControl::Vibrate(short duration, Byte intensity)
{
    std::vector<Byte> params;
    // Three bytes go out: duration in two, then intensity.
    put16(params, static_cast<std::uint16_t>(duration));
    params.push_back(intensity);
    return command(kVibrate, params);
}

bool Feature1A00PresenterControl::SetPresenterSettings(Byte setting1, Byte setting2, short setting3, Byte setting4,
                                                       short setting5, Byte setting6, Byte setting7, Byte setting8)
{
    std::vector<Byte> params{setting1, setting2};
    put16(params, static_cast<std::uint16_t>(setting3));
    params.push_back(setting4);
    put16(params, static_cast<std::uint16_t>(setting5));
    params.insert(params.end(), {setting6, setting7, setting8});
    return command(kSetPresenterSettings, params);
}

bool Feature1A00PresenterControl::GetPresenterSettings(Byte* setting1, short* setting3, Byte* setting4, short* setting5,
                                                       Byte* setting6, Byte* setting7, Byte* setting8)
{
    std::vector<Byte> reply;
    // The reply has setting1 at 0, setting3 at 1-2, setting4 at 3, setting5 at 4-5 and setting6 to
    // setting8 at 6-8, nine bytes in all.
    if (!settings::get(*this, kGetPresenterSettings, {0x00}, reply, 9, NoCache))
        return false;
    if (setting1)
        *setting1 = reply[0];
    if (setting3)
        *setting3 = static_cast<std::int16_t>(be16(reply, 1));
    if (setting4)
        *setting4 = reply[3];
    if (setting5)
        *setting5 = static_cast<std::int16_t>(be16(reply, 4));
    if (setting6)
        *setting6 = reply[6];
    if (setting7)
        *setting7 = reply[7];
    if (setting8)
        *setting8 = reply[8];
    return true;
}

}  // namespace devio
