/*
 * Implements the 0x1300 LED calls as HID++ requests. Each method checks the LED index, builds a
 * parameter list, sends it through request with the number of reply bytes it will read, and
 * decodes fixed byte positions of the reply. Local checks report their cause through setError and
 * return false. The static ToString helpers turn wire values into text for the traces.
 */
#include "Feature1300LEDControl.h"

#include "ErrorCode.h"
#include "FeatureSettings.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1300, Feature1300LEDControl)

bool Feature1300LEDControl::validIndex(int index, const char* name)
{
    // Only 0..255 is accepted because the index is sent as one Byte; a wider value cast to Byte
    // would name another LED.
    if (index >= 0 && index <= 0xFF)
        return true;
    xTrace2a(kTag, 3, name, "Feature1300LEDControl::%s has invalid index", name);
    setError(ErrInvalidArgument);
    return false;
}

// needed is the count of reply bytes the caller goes on to read. Every caller here indexes the
// reply only below the count it passes, and the setters pass 0 and read nothing.
bool Feature1300LEDControl::request(int fn, const char* name, const std::vector<Byte>& params, std::vector<Byte>& reply,
                                    std::size_t needed)
{
    return settings::request(*this, TraceSite{kTag, name}, 3, name, fn, params, reply, needed);
}

bool Feature1300LEDControl::GetLEDCount(int& count)
{
    std::vector<Byte> r;
    if (!request(kGetLEDCount, "GetLEDCount", {}, r, 1))
        return false;
    count = r[0];
    return true;
}

bool Feature1300LEDControl::GetLEDInfo(int index, LEDInfo& info)
{
    if (!validIndex(index, "GetLEDInfo"))
        return false;
    std::vector<Byte> r;
    if (!request(kGetLEDInfo, "GetLEDInfo", {Byte(index)}, r, 6))
        return false;
    // The reply holds the index, the type, the physical LED count, the capabilities as a high then
    // a low byte, and the non-volatile capabilities.
    info.index = r[0];
    info.type = r[1];
    info.physicalLEDs = r[2];
    // For example, r[3] = 0x01 and r[4] = 0x82 give 0x0182. The trace shows only the low eight
    // bits, here "On Breathing ".
    info.capabilities = (unsigned(r[3]) << 8) | r[4];
    info.nvCapabilities = r[5];
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "LED[%d]: type=%s physicalLEDs=%d capabilities=( %s) nvCapabilities=%s",
             int(info.index), LEDTypeToString(LEDType(info.type)).c_str(), int(info.physicalLEDs),
             LEDCapabilityToString(int(info.capabilities)).c_str(),
             LEDNvConfigToString(int(info.nvCapabilities)).c_str());
    return true;
}

bool Feature1300LEDControl::HasSWControl(bool& on)
{
    std::vector<Byte> r;
    if (!request(kHasSWControl, "HasSWControl", {}, r, 1))
        return false;
    on = r[0] != 0;
    return true;
}

bool Feature1300LEDControl::SetSWControl(bool on)
{
    std::vector<Byte> r;
    return request(kSetSWControl, "SetSWControl", {Byte(on ? 1 : 0)}, r, 0);
}

bool Feature1300LEDControl::GetLEDState(int index, LEDCapability& state)
{
    if (!validIndex(index, "GetLEDState"))
        return false;
    std::vector<Byte> r;
    if (!request(kGetLEDState, "GetLEDState", {Byte(index)}, r, 2))
        return false;
    state = LEDCapability(r[1]);
    return true;
}

bool Feature1300LEDControl::GetLEDStateAdditionalInfo(int index, LEDCapability& state, int& first, bool& flag,
                                                      int& second)
{
    if (!validIndex(index, "GetLEDState"))
        return false;
    std::vector<Byte> r;
    if (!request(kGetLEDState, "GetLEDState", {Byte(index)}, r, 5))
        return false;
    // A byte 4 equal to 1 means a sixth byte follows. The length is checked again only in that
    // case, because only five bytes were asked of request.
    const bool hasSecond = r[4] == 1;
    if (hasSecond && r.size() < 6) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature1300LEDControl::GetLEDState response too short");
        setError(CommandResponseTooShort);
        return false;
    }
    state = LEDCapability(r[1]);
    first = r[3];
    flag = hasSecond;
    // Without the extra byte, second is reported as 0 and flag as false.
    second = hasSecond ? r[5] : 0;
    return true;
}

bool Feature1300LEDControl::SetLEDState(int index, LEDCapability state, int first, int second, int third)
{
    if (!validIndex(index, "SetLEDState"))
        return false;
    // Nine bytes go out: the index, then state, first, second and third, each as a high byte then
    // a low byte. Only the low 16 bits of each survive, so first = 300 (0x012C) goes out as 0x01,
    // 0x2C, and 70000 would arrive as 4464.
    const std::vector<Byte> params = {
        Byte(index),        Byte((state >> 8) & 0xFF),  Byte(state & 0xFF),  Byte((first >> 8) & 0xFF),
        Byte(first & 0xFF), Byte((second >> 8) & 0xFF), Byte(second & 0xFF), Byte((third >> 8) & 0xFF),
        Byte(third & 0xFF),
    };
    std::vector<Byte> r;
    return request(kSetLEDState, "SetLEDState", params, r, 0);
}

bool Feature1300LEDControl::GetNvConfig(int index, LEDNvConfig& config)
{
    if (!validIndex(index, "GetNvConfig"))
        return false;
    std::vector<Byte> r;
    if (!request(kGetNvConfig, "GetNvConfig", {Byte(index)}, r, 2))
        return false;
    config = LEDNvConfig(r[1]);
    return true;
}

bool Feature1300LEDControl::SetNvConfig(int index, LEDNvConfig config)
{
    if (!validIndex(index, "SetNvConfig"))
        return false;
    std::vector<Byte> r;
    // Only the low byte of config is sent.
    return request(kSetNvConfig, "SetNvConfig", {Byte(index), Byte(config & 0xFF)}, r, 0);
}

std::string Feature1300LEDControl::LEDTypeToString(LEDType type)
{
    switch (type) {
        case LEDTypeBattery:
            return "Battery";
        case LEDTypeDPI:
            return "DPI";
        case LEDTypeProfile:
            return "Profile";
        case LEDTypeLogo:
            return "Logo";
        case LEDTypeCosmetic:
            return "Cosmetic";
    }
    // Any value outside 1..5 reaches this line, since the switch has no default.
    return "Unknown";
}

std::string Feature1300LEDControl::LEDNvConfigToString(int config)
{
    switch (config) {
        case LEDNvAlwaysOff:
            return "AlwaysOff";
        case LEDNvAlwaysOn:
            return "AlwaysOn";
        case LEDNvOnThenOff:
            return "OnThenOff";
        default:
            // LEDNvNone and every unlisted value both read as "None".
            return "None";
    }
}

std::string Feature1300LEDControl::LEDCapabilityToString(int capabilities)
{
    // names[bit] follows the LEDCapability bit order, from 0x01 Off through 0x80 Breathing.
    static const char* const names[8] = {"Off",    "On",       "Blink",     "Traveling",
                                         "RampUp", "RampDown", "HeartBeat", "Breathing"};
    std::string text;
    for (int bit = 0; bit < 8; ++bit) {
        if (capabilities & (1 << bit)) {
            text += names[bit];
            text += ' ';
        }
    }
    // Each name is followed by a space, so the result keeps a trailing space. It is empty when
    // none of the low eight bits is set, and bits above 7 are ignored.
    return text;
}

std::string Feature1300LEDControl::LEDStateToString(LEDCapability state)
{
    // Only a single exact value is matched, so LEDCapOff, zero and any mix of bits such as 0x06
    // all fall to "Off".
    switch (unsigned(state)) {
        case LEDCapOn:
            return "On";
        case LEDCapBlink:
            return "Blink";
        case LEDCapTraveling:
            return "Traveling";
        case LEDCapRampUp:
            return "RampUp";
        case LEDCapRampDown:
            return "RampDown";
        case LEDCapHeartBeat:
            return "HeartBeat";
        case LEDCapBreathing:
            return "Breathing";
        default:
            return "Off";
    }
}

}  // namespace devio
