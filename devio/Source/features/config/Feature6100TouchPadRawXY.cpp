/*
 * Feature 0x6100 is carried out through the settings helpers: the touch pad description is read
 * into touchPadInfo_s, and the raw-report state is read or set, with a claim on the configuration
 * before setting. Each incoming raw report is decoded into a DualXYData and handed to every Report
 * subscriber. An unrequested reply to kSetRawReportState becomes onModeChanged with its software
 * ID.
 */
#include "Feature6100TouchPadRawXY.h"

namespace devio {

namespace {

// The low 6 bits of the first byte and the second byte, sign-extended from bit 13.
std::int32_t signed14(const std::vector<Byte>& b, std::size_t at)
{
    // Example: bytes 0x3F 0xFF give 0x3FFF with bit 13 set, so -1; 0x20 0x00 gives -8192. The
    // range is -8192 to 8191, and the top two bits of the first byte are ignored.
    const std::int32_t v = static_cast<std::int32_t>((b[at] & 0x3F) << 8 | b[at + 1]);
    return (v & 0x2000) ? v - 0x4000 : v;
}

// Reads six bytes from `at`: x, y, level1, level2; the tag comes from the caller.
IFeature6100TouchPadRawXY::Point pointAt(const std::vector<Byte>& b, std::size_t at, unsigned tag)
{
    IFeature6100TouchPadRawXY::Point p;
    p.x = signed14(b, at);
    p.y = signed14(b, at + 2);
    p.level1 = b[at + 4];
    p.level2 = b[at + 5];
    p.tag = tag;
    return p;
}
}  // namespace

DEVIO_FEATURE(6100, Feature6100TouchPadRawXY)

bool Feature6100TouchPadRawXY::GetTouchPadInfo(touchPadInfo_s* info)
{
    std::vector<Byte> r;
    // No cache, so every call asks the device. A null info still reports whether the read worked;
    // bytes 10 and 11 are not copied.
    if (!settings::get(*this, kGetTouchPadInfo, {}, r, 16, NoCache))
        return false;
    if (info) {
        info->word0 = static_cast<std::uint16_t>(be16(r, 0));
        info->word2 = static_cast<std::uint16_t>(be16(r, 2));
        info->byte4 = r[4];
        info->byte5 = r[5];
        info->byte6 = r[6];
        info->byte7 = r[7];
        info->byte8 = r[8];
        info->flag9 = r[9] & 0x01;
        info->byte12 = r[12];
        info->word13 = static_cast<std::uint16_t>(be16(r, 13));
        info->byte15 = r[15];
    }
    return true;
}

bool Feature6100TouchPadRawXY::GetRawReportState(Byte* state)
{
    return settings::getByte(*this, kGetRawReportState, {}, state, NoCache);
}

bool Feature6100TouchPadRawXY::SetRawReportState(Byte state) { return SetRawReportStateNow(state); }

bool Feature6100TouchPadRawXY::SetRawReportStateNow(Byte state)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    // If the claim fails, nothing is sent.
    if (!settings::claim(*this, site))
        return false;
    return settings::send(*this, site, kSetRawReportState, {state});
}

void Feature6100TouchPadRawXY::onFeatureReport(int, const std::vector<Byte>& data)
{
    // Shorter reports are dropped silently.
    if (data.size() < 16)
        return;
    DualXYData d;
    d.header = be16(data, 0);
    // The high nibble of byte 8 is point1's tag and its low nibble holds bit0 to bit3: 0x35 gives
    // tag 3 with bit0 and bit2 set. Byte 15 likewise gives point2's tag and the count.
    d.point1 = pointAt(data, 2, data[8] >> 4);
    d.bit0 = data[8] & 0x01;
    d.bit1 = data[8] & 0x02;
    d.bit2 = data[8] & 0x04;
    d.bit3 = data[8] & 0x08;
    d.point2 = pointAt(data, 9, data[15] >> 4);
    d.count = data[15] & 0x0F;
    Producer<Report>::produce([d](Report* s) { s->onDualXYData(d); }, "Feature6100TouchPadRawXY::Report::onDualXYData");
}

// Another program's reply to kSetRawReportState set the raw-report state.
void Feature6100TouchPadRawXY::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>&)
{
    // Unrequested replies to other functions are ignored.
    if (fn != kSetRawReportState)
        return;
    Producer<Report>::produce([swid](Report* s) { s->onModeChanged(swid); },
                              "Feature6100TouchPadRawXY::Report::onModeChanged");
}

}  // namespace devio
