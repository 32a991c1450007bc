/*
 * Implements adjustable DPI per sensor. Every request carries the sensor index as its first
 * parameter byte. GetSensorDPIList turns the reply into a list of values plus a step. GetSensorDPI
 * and GetDefaultDPI read the same function: the current value comes from bytes 1-2 and the default
 * from bytes 3-4. SetSensorDPIwithClamping first fetches the list and then calls SetSensorDPI,
 * both through the interface.
 */
#include "Feature2201AdjustableDPI.h"

#include <algorithm>

namespace devio {

namespace {
// This is the high byte that marks a list entry as a step rather than a resolution.
constexpr Byte kStepMarker = 0xE0;
}  // namespace

DEVIO_FEATURE(2201, Feature2201AdjustableDPI)

bool Feature2201AdjustableDPI::GetSensorCount(unsigned int& count)
{
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2201AdjustableDPI::GetSensorCount");
    return settings::getByte(*this, kGetSensorCount, {}, &count, UseCache);
}

// The reply: the sensor index, then big-endian entries up to a 0 entry. An
// entry with high byte 0xE0 gives the step between its neighbours.
bool Feature2201AdjustableDPI::GetSensorDPIList(std::vector<unsigned short>& list, unsigned int& step,
                                                unsigned int index)
{
    // The outputs are reset first, so a call that fails early leaves an empty list and a step of
    // 0.
    step = 0;
    list.clear();
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2201AdjustableDPI::GetSensorDPIList (index=%d)", int(index));
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetSensorDPIList, {static_cast<Byte>(index)}, reply, 5, UseCache))
        return false;
    // The device must echo the requested index, which is cut to 8 bits in both the request and
    // this check.
    if (reply[0] != static_cast<Byte>(index)) {
        setError(ErrEchoMismatch);
        return false;
    }
    // Entries are read in pairs from byte 1 until a 0 entry or the end of the reply. For example,
    // 00 01 90 E0 32 0C 80 00 00 gives list {400, 3200} and step 50.
    for (std::size_t at = 1; at < reply.size(); at += 2) {
        if (at + 1 == reply.size()) {  // an entry cut in half
            setError(ErrEchoMismatch);
            return false;
        }
        const unsigned entry = be16(reply, at);
        if (entry == 0)
            break;
        // Only the high byte is compared. The step is the low byte, so it ranges from 0 to 255.
        if (reply[at] == kStepMarker) {
            step = reply[at + 1];
            xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2201AdjustableDPI::GetSensorDPIList: step=%d", int(step));
        } else {
            list.push_back(static_cast<unsigned short>(entry));
            xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2201AdjustableDPI::GetSensorDPIList: value=%d", int(entry));
        }
    }
    return true;
}

bool Feature2201AdjustableDPI::GetSensorDPI(unsigned short& dpi, unsigned int index)
{
    dpi = 0;
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2201AdjustableDPI::GetSensorDPI (index=%d)", int(index));
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetSensorDPI, {static_cast<Byte>(index)}, reply, 3, NoCache))
        return false;
    // Byte 0 is not compared with the index here.
    dpi = static_cast<unsigned short>(be16(reply, 1));
    return true;
}

// kGetSensorDPI through the cache; a reply shorter than 5 bytes reads as zeros.
bool Feature2201AdjustableDPI::GetDefaultDPI(unsigned short& dpi, unsigned int index)
{
    dpi = 0;
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2201AdjustableDPI::GetDefaultDPI (index=%d)", int(index));
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kGetSensorDPI, {static_cast<Byte>(index)}, reply, UseCache))
        return false;
    reply.resize(5, 0);
    // The default comes from bytes 3-4 of the same kGetSensorDPI reply that GetSensorDPI reads
    // bytes 1-2 of.
    dpi = static_cast<unsigned short>(be16(reply, 3));
    return true;
}

bool Feature2201AdjustableDPI::SetSensorDPI(unsigned short dpi, unsigned int index)
{
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2201AdjustableDPI::SetSensorDPI (index=%d) (dpi=%d)", int(index),
             int(dpi));
    std::vector<Byte> params{static_cast<Byte>(index)};
    put16(params, dpi);
    return command(kSetSensorDPI, params);
}

// A sensor whose list is empty has no range to clamp to: error 46, nothing set.
bool Feature2201AdjustableDPI::SetSensorDPIwithClamping(unsigned short dpi, unsigned int index)
{
    IFeature2201AdjustableDPI& self = *this;
    std::vector<unsigned short> list;
    unsigned int step = 0;
    if (!self.GetSensorDPIList(list, step, index))
        return false;
    if (list.empty()) {
        setError(ErrInvalidArgument);
        return false;
    }
    // Only the first and last entries bound the value. With list {400, 3200}, 200 becomes 400,
    // 5000 becomes 3200, and 1000 is sent as is.
    const unsigned short value = dpi < list.front() ? list.front() : std::min(dpi, list.back());
    return self.SetSensorDPI(value, index);
}

}  // namespace devio
