/*
 * Implements 0x1B04 on top of the shared special_keys helpers and widens them with position and
 * group data, a remap target per control, and raw XY events. Reads of the reporting go to the
 * device with NoCache. Writes are keyed by control in pending_ and always reach the device through
 * SetCtrlIdReportingNow, which first claims the configuration. onFeatureReport splits device
 * events by number into key and raw XY reports. onUnexpectedResponse turns another program's set
 * reply into OnKeyDiverted, with bit 1, bit 0 and the remap target.
 */
#include "Feature1B04SpecialKeys.h"

#include <cstdint>

#include "SpecialKeys.h"

namespace devio {

DEVIO_FEATURE(1B04, Feature1B04SpecialKeys)

bool Feature1B04SpecialKeys::GetCount(unsigned* count) { return special_keys::getCount(*this, count); }

bool Feature1B04SpecialKeys::GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags,
                                           unsigned* position, unsigned* group, Byte* groupMask, Byte* additionalFlags)
{
    std::vector<Byte> info;
    // The shared helper fills info and the common outputs. Only when it succeeds are the four
    // extras read from info bytes 5 to 8, and each is skipped when its pointer is null.
    if (!special_keys::getCtrlIdInfo(*this, index, info, controlId, taskId, flags))
        return false;
    if (position)
        *position = info[5];
    if (group)
        *group = info[6];
    if (groupMask)
        *groupMask = info[7];
    if (additionalFlags)
        *additionalFlags = info[8];
    return true;
}

bool Feature1B04SpecialKeys::GetCtrlIdReporting(unsigned controlId, Byte* reporting, unsigned* remap)
{
    std::vector<Byte> params, reply;
    put16(params, controlId);
    // The reply lays out the control id, the flags at byte 2 and the remap target in bytes 3-4,
    // the same order that SetCtrlIdReportingNow writes.
    if (!settings::get(*this, kGetCtrlIdReporting, params, reply, 3, NoCache))
        return false;
    if (reporting)
        *reporting = reply[2];
    if (remap)
        *remap = be16(reply, 3);  // a byte the reply lacks reads 0
    return true;
}

bool Feature1B04SpecialKeys::SetCtrlIdReporting(unsigned controlId, Byte reporting, unsigned remap)
{
    return pending_.set(*this, DEVIO_TRACE_SITE(kTag), "Feature 0x1B04 caching pending change",
                        Record{controlId, reporting, remap},
                        [this](const Record& r) { return SetCtrlIdReportingNow(r.controlId, r.reporting, r.remap); });
}

bool Feature1B04SpecialKeys::SetCtrlIdReportingNow(unsigned controlId, Byte reporting, unsigned remap)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    if (!settings::claim(*this, site))
        return false;
    xTrace2a(kTag, 2, site.function, "Feature1B04SpecialKeys::SetCtrlIdReportingNow(ctrlId = %u, reporting = %d)",
             controlId, reporting);
    std::vector<Byte> params;
    put16(params, controlId);
    params.push_back(reporting);
    // The request is five bytes: control id (2), flags (1) and remap target (2).
    // onUnexpectedResponse reads back the same layout.
    put16(params, remap);
    return settings::send(*this, site, kSetCtrlIdReporting, params);
}

bool Feature1B04SpecialKeys::process_pending_changes(bool deviceConfigured)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature1B04SpecialKeys::process_pending_changes(device_configured = %d)",
             deviceConfigured);
    // The argument is only traced; each replayed record is sent with its remap target, just as a
    // direct write would be.
    return pending_.replay(
        [this](const Record& r) { return SetCtrlIdReportingNow(r.controlId, r.reporting, r.remap); });
}

void Feature1B04SpecialKeys::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Every event must carry eight bytes, so a shorter report is dropped whatever its number.
    // Event numbers other than 0 and 1 are ignored.
    if (data.size() < 8)
        return;
    if (event == 0) {
        std::vector<unsigned> controls;
        // The helper's result is not checked here, because the length test above already guards
        // the report.
        special_keys::heldControls(data, controls);
        Producer<KeyReport>::produce([controls](KeyReport* s) { s->onKeyChange(controls); },
                                     "Feature1B04SpecialKeys::KeyReport::onKeyChange");
    } else if (event == 1) {
        // Each axis is a signed 16-bit value widened to int. For example, bytes FF FE give 0xFFFE,
        // which becomes -2.
        const int x = static_cast<std::int16_t>(be16(data, 0));
        const int y = static_cast<std::int16_t>(be16(data, 2));
        Producer<RawXYReport>::produce([x, y](RawXYReport* s) { s->onRawXY(x, y); },
                                       "Feature1B04SpecialKeys::RawXYReport::onRawXY");
    }
}

// Another program's reply to kSetCtrlIdReporting echoes the reporting it set.
void Feature1B04SpecialKeys::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature1B04SpecialKeys::onUnexpectedResponse(func=%d, swid=0x%x)", fn,
             swid);
    // The reply needs five bytes: control id (2), flags (1) and remap target (2).
    if (fn != kSetCtrlIdReporting || data.size() < 5)
        return;
    const unsigned control = be16(data, 0);
    // For example, flags 0x03 give flagBit1 = true and diverted = true, while 0x02 gives true and
    // false.
    const bool flagBit1 = (data[2] & 0x02) != 0;
    const bool diverted = (data[2] & 0x01) != 0;
    const unsigned remap = be16(data, 3);
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "sending OnKeyDiverted(swid=0x%x control=%d, diverted=%d, remap=%d)", swid,
             control, diverted, remap);
    Producer<KeyReport>::produce([swid, control, flagBit1, diverted,
                                  remap](KeyReport* s) { s->OnKeyDiverted(swid, control, flagBit1, diverted, remap); },
                                 "Feature1B04SpecialKeys::KeyReport::OnKeyDiverted");
}

}  // namespace devio
