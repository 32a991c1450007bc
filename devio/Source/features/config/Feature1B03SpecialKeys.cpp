/*
 * Implements 0x1B03 by reusing the shared special_keys helpers for the control listing and key
 * events, and adds per-control reporting flags. Reads of the flags go to the device with NoCache.
 * Writes pass through pending_. Both a direct write and a replay from process_pending_changes end
 * in SetCtrlIdReportingNow, so the claim and the parameter layout sit in one place. Replies to
 * kSetCtrlIdReporting that this program did not ask for become OnKeyDiverted events.
 */
#include "Feature1B03SpecialKeys.h"

#include "SpecialKeys.h"

namespace devio {

DEVIO_FEATURE(1B03, Feature1B03SpecialKeys)

bool Feature1B03SpecialKeys::GetCount(unsigned* count) { return special_keys::getCount(*this, count); }

bool Feature1B03SpecialKeys::GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags)
{
    std::vector<Byte> info;
    return special_keys::getCtrlIdInfo(*this, index, info, controlId, taskId, flags);
}

bool Feature1B03SpecialKeys::GetCtrlIdReporting(unsigned controlId, Byte* reporting)
{
    std::vector<Byte> params, reply;
    put16(params, controlId);
    if (!settings::get(*this, kGetCtrlIdReporting, params, reply, 3, NoCache))
        return false;
    // The flags are taken from byte 2, the same place where the echoed set reply in
    // onUnexpectedResponse carries them.
    if (reporting)
        *reporting = reply[2];
    return true;
}

bool Feature1B03SpecialKeys::SetCtrlIdReporting(unsigned controlId, Byte reporting)
{
    // The key lambda in pending_ makes a later write for the same control replace an earlier one,
    // while writes for different controls are kept side by side.
    return pending_.set(*this, DEVIO_TRACE_SITE(kTag), "Feature 0x1B03 caching pending change",
                        Record{controlId, reporting},
                        [this](const Record& r) { return SetCtrlIdReportingNow(r.controlId, r.reporting); });
}

bool Feature1B03SpecialKeys::SetCtrlIdReportingNow(unsigned controlId, Byte reporting)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    // If the claim fails, nothing is sent and the caller gets false.
    if (!settings::claim(*this, site))
        return false;
    std::vector<Byte> params;
    put16(params, controlId);
    // The request is three bytes: the two-byte control id, then the flags byte.
    params.push_back(reporting);
    return settings::send(*this, site, kSetCtrlIdReporting, params);
}

bool Feature1B03SpecialKeys::process_pending_changes(bool)
{
    // The deviceConfigured argument is not used here; stored records are resent through the same
    // path as a direct write.
    return pending_.replay([this](const Record& r) { return SetCtrlIdReportingNow(r.controlId, r.reporting); });
}

// Every event number is a key event.
void Feature1B03SpecialKeys::onFeatureReport(int, const std::vector<Byte>& data)
{
    std::vector<unsigned> controls;
    if (!special_keys::heldControls(data, controls))
        return;
    Producer<KeyReport>::produce([controls](KeyReport* s) { s->onKeyChange(controls); },
                                 "Feature1B03SpecialKeys::KeyReport::onKeyChange");
}

// Another program's reply to kSetCtrlIdReporting echoes the reporting it set.
void Feature1B03SpecialKeys::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature1B03SpecialKeys::onUnexpectedResponse(func=%d, swid=0x%x)", fn,
             swid);
    if (fn != kSetCtrlIdReporting || data.size() < 3)
        return;
    const unsigned control = be16(data, 0);
    // Only bit 0 of the flags is passed on. With flags 0x03 the event says diverted = true, and
    // bit 1 is dropped.
    const bool diverted = (data[2] & 0x01) != 0;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "sending OnKeyDiverted(swid=0x%x control=%d, diverted=%d)", swid, control,
             diverted);
    Producer<KeyReport>::produce([swid, control, diverted](KeyReport* s) { s->OnKeyDiverted(swid, control, diverted); },
                                 "Feature1B03SpecialKeys::KeyReport::OnKeyDiverted");
}

}  // namespace devio
