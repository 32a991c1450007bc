/*
 * Implements the high-resolution wheel feature. Each query sends one HID++ function through
 * settings::get with a minimum reply length, then writes only the outputs whose pointers are
 * non-null. decodeMode reads the mode byte layout for the GetWheelMode reply, the SetWheelMode
 * echo and other programs' SetWheelMode replies seen in onUnexpectedResponse. SetWheelMode must
 * win settings::claim before anything is sent. The two shorter overloads forward to the full ones,
 * and device events are turned into Report or RatchetSwitch callbacks through Producer::produce.
 */
#include "Feature2121HiResWheel.h"

#include <cstdint>

namespace devio {

namespace {

// The mode as kGetWheelMode and kSetWheelMode answer it: byte 0 bits 0-2, then two values.
void decodeMode(const std::vector<Byte>& reply, bool* mode0, bool* mode1, bool* mode2, unsigned int* value1,
                unsigned int* value2)
{
    // Every output is optional, so a caller can ask for any subset. Indexes 0 to 2 are read
    // unchecked, so every caller first makes sure the reply holds at least 3 bytes.
    if (mode0)
        *mode0 = (reply[0] & 0x01) != 0;
    if (mode1)
        *mode1 = (reply[0] & 0x02) != 0;
    if (mode2)
        *mode2 = (reply[0] & 0x04) != 0;
    if (value1)
        *value1 = reply[1];
    if (value2)
        *value2 = reply[2];
}
}  // namespace

DEVIO_FEATURE(2121, Feature2121HiResWheel)

bool Feature2121HiResWheel::GetWheelCapability(unsigned int* multiplier, bool* cap0, bool* cap1, bool* cap2, bool* cap3)
{
    std::vector<Byte> reply;
    // At least 2 reply bytes are required. Capabilities are read with UseCache, while the mode and
    // switch reads use NoCache.
    if (!settings::get(*this, kGetWheelCapability, {}, reply, 2, UseCache))
        return false;
    if (multiplier)
        *multiplier = reply[0];
    // Bits 0 to 3 of byte 1 map to cap0 to cap3. For example, reply[1] = 0x05 gives cap0 and cap2
    // true and cap1 and cap3 false.
    bool* caps[] = {cap0, cap1, cap2, cap3};
    for (unsigned bit = 0; bit < 4; ++bit) {
        if (caps[bit])
            *caps[bit] = (reply[1] >> bit & 1) != 0;
    }
    return true;
}

bool Feature2121HiResWheel::GetWheelMode(bool* mode0, bool* mode1, bool* mode2, unsigned int* value1,
                                         unsigned int* value2)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetWheelMode, {}, reply, 3, NoCache))
        return false;
    decodeMode(reply, mode0, mode1, mode2, value1, value2);
    return true;
}

// Claims the configuration; a failed send is not traced.
bool Feature2121HiResWheel::SetWheelMode(bool mode0, bool mode1, bool mode2, unsigned int value1, unsigned int value2,
                                         bool* outMode0, bool* outMode1, bool* outMode2, unsigned int* outValue1,
                                         unsigned int* outValue2)
{
    // If the claim fails, nothing is sent and the outputs are left untouched.
    if (!settings::claim(*this, DEVIO_TRACE_SITE(kTag)))
        return false;
    // This is the reverse of decodeMode. For example, mode0 and mode2 set give 0x05. The two
    // values are cut to their low 8 bits, so value1 = 300 is sent as 44.
    const Byte modes = static_cast<Byte>((mode0 ? 0x01 : 0) | (mode1 ? 0x02 : 0) | (mode2 ? 0x04 : 0));
    std::vector<Byte> reply;
    if (!settings::get(*this, kSetWheelMode, {modes, static_cast<Byte>(value1), static_cast<Byte>(value2)}, reply, 3,
                       NoCache))
        return false;
    decodeMode(reply, outMode0, outMode1, outMode2, outValue1, outValue2);
    return true;
}

bool Feature2121HiResWheel::GetRatchetSwitchState(bool* state)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetRatchetSwitchState, {}, reply, 1, NoCache))
        return false;
    if (state)
        *state = (reply[0] & 0x01) != 0;
    return true;
}

bool Feature2121HiResWheel::GetWheelMode(bool* mode0, bool* mode1, unsigned int* value1, unsigned int* value2)
{
    // Passing nullptr for the third flag makes decodeMode skip bit 2 of the reply.
    IFeature2121HiResWheel& full = *this;
    return full.GetWheelMode(mode0, mode1, nullptr, value1, value2);
}

bool Feature2121HiResWheel::SetWheelMode(bool mode0, bool mode1, unsigned int value1, unsigned int value2,
                                         bool* outMode0, bool* outMode1, unsigned int* outValue1,
                                         unsigned int* outValue2)
{
    IFeature2121HiResWheel& full = *this;
    // Bit 2 of the sent byte is always 0, and the echo's bit 2 is dropped.
    return full.SetWheelMode(mode0, mode1, false, value1, value2, outMode0, outMode1, nullptr, outValue1, outValue2);
}

// Event 0: wheel movement (5 bytes); event 1: ratchet switch (1 byte).
void Feature2121HiResWheel::onFeatureReport(int event, const std::vector<Byte>& data)
{
    if (event == 0) {
        // A short movement event is dropped without setting an error.
        if (data.size() < 5)
            return;
        // In byte 0, bit 4 is the resolution flag and the low nibble is the period count. For
        // example, 12 FF FE 00 03 gives highResolution true, periods 2, delta1 -2 and delta2 3.
        const bool highResolution = (data[0] & 0x10) != 0;
        const unsigned int periods = data[0] & 0x0F;
        const int delta1 = static_cast<std::int16_t>(be16(data, 1));
        const int delta2 = static_cast<std::int16_t>(be16(data, 3));
        Producer<Report>::produce([highResolution, periods, delta1,
                                   delta2](Report* s) { s->onWheelMovement(highResolution, periods, delta1, delta2); },
                                  "Feature2121HiResWheel::Report::onWheelMovement");
    } else if (event == 1) {
        // Only bit 0 of byte 0 is read; the other bits and any further bytes are ignored.
        if (data.empty())
            return;
        const bool state = (data[0] & 0x01) != 0;
        Producer<RatchetSwitch>::produce([state](RatchetSwitch* s) { s->onRatchetSwitch(state); },
                                         "Feature2121HiResWheel::RatchetSwitch::onRatchetSwitch");
    }
}

// Another program's reply to kSetWheelMode echoes the mode it set.
void Feature2121HiResWheel::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    // Replies to any other function, and shorter echoes, raise no notification.
    if (fn != kSetWheelMode || data.size() < 3)
        return;
    // Every pointer passed to decodeMode is non-null, so all five fields are filled.
    bool mode0 = false, mode1 = false, mode2 = false;
    unsigned int value1 = 0, value2 = 0;
    decodeMode(data, &mode0, &mode1, &mode2, &value1, &value2);
    Producer<SettingChange>::produce(
        [swid, mode0, mode1, mode2, value1, value2](SettingChange* s) {
            s->onSettingChange(swid, mode0, mode1, mode2, value1, value2);
        },
        "Feature2121HiResWheel::SettingChange::onSettingChange");
}

}  // namespace devio
