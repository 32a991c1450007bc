/*
 * Exchanges 3D sensor parameter blocks, modes and state with the device. Reports for event 0 and
 * event 1 are turned into three signed readings for RawXYZReport or Notif1Report listeners, and
 * other event numbers are dropped. Getters send a single zero parameter byte and ask settings::get
 * or getByte for a fixed reply size.
 */
#include "Feature1A013DSensor.h"

#include <cstdint>

namespace devio {

DEVIO_FEATURE(1A01, Feature1A013DSensor)

bool Feature1A013DSensor::SetParameters(Byte param1, Byte param2, short param3, Byte param4, Byte param5, short param6,
                                        short param7, short param8)
{
    // Twelve bytes go out: param1, param2, param3 in two, param4, param5, then param6 to param8 in
    // two each.
    std::vector<Byte> params{param1, param2};
    put16(params, static_cast<std::uint16_t>(param3));
    params.insert(params.end(), {param4, param5});
    for (short value : {param6, param7, param8})
        put16(params, static_cast<std::uint16_t>(value));
    std::vector<Byte> reply;
    // The reply read here is not used; only the result of get is returned.
    return settings::get(*this, kSetParameters, params, reply, 12, NoCache);
}

bool Feature1A013DSensor::GetParameters(Byte* param1, short* param3, Byte* param4, Byte* param5, short* param6,
                                        short* param7, short* param8)
{
    std::vector<Byte> reply;
    // The layout matches SetParameters without param2: param1 at 0, param3 at 1-2, param4 at 3,
    // param5 at 4, and param6 to param8 at 5, 7 and 9.
    if (!settings::get(*this, kGetParameters, {0x00}, reply, 11, NoCache))
        return false;
    if (param1)
        *param1 = reply[0];
    if (param3)
        *param3 = static_cast<std::int16_t>(be16(reply, 1));
    if (param4)
        *param4 = reply[3];
    if (param5)
        *param5 = reply[4];
    if (param6)
        *param6 = static_cast<std::int16_t>(be16(reply, 5));
    if (param7)
        *param7 = static_cast<std::int16_t>(be16(reply, 7));
    if (param8)
        *param8 = static_cast<std::int16_t>(be16(reply, 9));
    return true;
}

bool Feature1A013DSensor::GetNumOfModes(Byte* count)
{
    return settings::getByte(*this, kGetNumOfModes, {0x00}, count, NoCache);
}

bool Feature1A013DSensor::SetMode(Byte mode) { return command(kSetMode, {mode}); }

bool Feature1A013DSensor::Get3DSensorState(Byte* state)
{
    return settings::getByte(*this, kGet3DSensorState, {0x00}, state, NoCache);
}

// Events 0 and 1 carry three signed 16-bit readings.
void Feature1A013DSensor::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Eight bytes are required, though only the first six are read.
    if (data.size() < 8)
        return;
    // Each 16-bit field is cast to int16_t, so 0xFF38 becomes -200.
    const short x = static_cast<std::int16_t>(be16(data, 0));
    const short y = static_cast<std::int16_t>(be16(data, 2));
    const short z = static_cast<std::int16_t>(be16(data, 4));
    if (event == 0) {
        Producer<RawXYZReport>::produce([x, y, z](RawXYZReport* s) { s->onRawXYZReport(x, y, z); },
                                        "Feature1A013DSensor::RawXYZReport::onRawXYZReport");
    } else if (event == 1) {
        Producer<Notif1Report>::produce([x, y, z](Notif1Report* s) { s->onNotif1(x, y, z); },
                                        "Feature1A013DSensor::Notif1Report::onNotif1");
    }
}

}  // namespace devio
