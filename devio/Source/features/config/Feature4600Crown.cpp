/*
 * Reads the crown's capabilities and its mode, sets the mode, and passes crown events and other
 * programs' mode changes to CrownEvent subscribers. Mode replies, mode echoes and the setter's
 * echo all go through decodeMode, which pads short data with zeros. Each operation refuses a null
 * record through noRecord before anything is sent. SetMode claims the configuration first; the
 * getters do not, and only GetInfo uses the cache.
 */
#include "Feature4600Crown.h"

namespace devio {

namespace {
// The mode is five bytes and the info reply six; short replies are padded to these lengths.
constexpr std::size_t kModeBytes = 5;
constexpr std::size_t kInfoBytes = 6;

// Mode bytes 0-4 (the reply padded with zeros).
IFeature4600Crown::CrownMode decodeMode(std::vector<Byte> reply)
{
    // Padding means a three-byte reply yields field4 and field5 as 0, not a read past the end.
    reply.resize(kModeBytes, 0);
    IFeature4600Crown::CrownMode mode;
    mode.field1 = reply[0];
    mode.field2 = reply[1];
    mode.field3 = reply[2];
    mode.field4 = reply[3];
    mode.field5 = reply[4];
    return mode;
}

// Sets ErrInvalidArgument and returns false, for use when a record pointer is null.
bool noRecord()
{
    setError(ErrInvalidArgument);
    return false;
}
}  // namespace

DEVIO_FEATURE(4600, Feature4600Crown)

bool Feature4600Crown::GetInfo(CrownInfo* info)
{
    if (!info)
        return noRecord();
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kGetInfo, {}, reply, UseCache))
        return false;
    reply.resize(kInfoBytes, 0);
    bool* const flags[] = {&info->flag1, &info->flag2, &info->flag3, &info->flag4, &info->flag5,
                           &info->flag6, &info->flag7, &info->flag8, &info->flag9, &info->flag10};
    // Bits 0-5 of byte 0 go to flag1-flag6; byte 0 = 0x21 sets flag1 and flag6.
    for (unsigned bit = 0; bit < 6; ++bit)
        *flags[bit] = (reply[0] >> bit & 1) != 0;
    // Bits 0-3 of byte 1 go to flag7-flag10, filling slots 6 to 9 of the array.
    for (unsigned bit = 0; bit < 4; ++bit)
        *flags[6 + bit] = (reply[1] >> bit & 1) != 0;
    info->value1 = be16(reply, 2);
    info->value2 = be16(reply, 4);
    return true;
}

bool Feature4600Crown::GetMode(CrownMode* mode)
{
    if (!mode)
        return noRecord();
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kGetMode, {}, reply, NoCache))
        return false;
    *mode = decodeMode(reply);
    return true;
}

// Claims the configuration; a failed send is not traced.
bool Feature4600Crown::SetMode(CrownMode* mode)
{
    if (!mode)
        return noRecord();
    if (!settings::claim(*this, DEVIO_TRACE_SITE(kTag)))
        return false;
    // The uint32 fields are cut to their low byte; field3 = 0x1234 sends 0x34.
    const std::vector<Byte> params{mode->field1, mode->field2, static_cast<Byte>(mode->field3),
                                   static_cast<Byte>(mode->field4), static_cast<Byte>(mode->field5)};
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kSetMode, params, reply, NoCache))
        return false;
    *mode = decodeMode(reply);
    return true;
}

// Only event 0 in a long report is a crown event.
void Feature4600Crown::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // At least 16 bytes are required because field8 reads bytes 14-15.
    if (event != 0 || data.size() < 16)
        return;
    CrownEventData e;
    e.field1 = data[0];
    // Bytes 1 and 2 are signed; 0xFF becomes -1.
    e.field2 = static_cast<signed char>(data[1]);
    e.field3 = static_cast<signed char>(data[2]);
    e.field4 = data[3];
    e.field5 = data[4];
    e.field6 = data[5];
    e.field7 = data[6];
    e.field8 = static_cast<std::uint16_t>(be16(data, 14));
    Producer<CrownEvent>::produce([e](CrownEvent* s) { s->onCrownEvent(e); },
                                  "Feature4600Crown::CrownEvent::onCrownEvent");
}

// Another program's reply to kSetMode echoes the mode it set; one too short
// to hold the mode is only traced.
void Feature4600Crown::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    // Every unexpected response is traced before it is filtered.
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4600Crown::onUnexpectedResponse(func=%d, swid=0x%x)", int(fn), swid);
    if (fn != kSetMode || data.size() < kModeBytes)
        return;
    const CrownMode mode = decodeMode(data);
    Producer<CrownEvent>::produce([swid, mode](CrownEvent* s) { s->onModeChanged(swid, mode); },
                                  "Feature4600Crown::CrownEvent::onModeChanged");
}

}  // namespace devio
