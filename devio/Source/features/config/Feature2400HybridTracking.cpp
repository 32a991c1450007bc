/*
 * Implements hybrid tracking. Each getter and setter goes through settings::request with a trace
 * name, and the getters also need at least one reply byte. The reporting mode read is checked
 * against the known Mode values before it is stored. Long device events become Report callbacks:
 * event 15 passes its raw bytes, and event 1 is decoded into a SpeedInfo.
 */
#include "Feature2400HybridTracking.h"

namespace devio {

namespace {
// This is the minimum length for any handled event. Event 1 reads up to byte 15.
constexpr std::size_t kLongEvent = 16;
}  // namespace

DEVIO_FEATURE(2400, Feature2400HybridTracking)

bool Feature2400HybridTracking::IsHybridEngineEnabled(bool& enabled)
{
    std::vector<Byte> reply;
    if (!settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "IsHybridEngineEnabled", kIsHybridEngineEnabled, {}, reply,
                           0) ||
        !need(reply, 1))
        return false;
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2400HybridTracking::IsHybridEngineEnabled returned %d",
             int(reply[0]));
    // Only a byte of exactly 1 means enabled, so 2 reads as disabled.
    enabled = reply[0] == 1;
    return true;
}

bool Feature2400HybridTracking::EnableHybridEngine(bool enable)
{
    std::vector<Byte> reply;
    // The result reflects only whether the request succeeded; the reply bytes are not inspected.
    return settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "EnableHybridEngine", kEnableHybridEngine,
                             {static_cast<Byte>(enable ? 1 : 0)}, reply, 0);
}

bool Feature2400HybridTracking::GetHybridReportingMode(HybridReporting::Mode& mode)
{
    std::vector<Byte> reply;
    if (!settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "GetHybridReportingMode", kGetHybridReportingMode, {},
                           reply, 0) ||
        !need(reply, 1))
        return false;
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2400HybridTracking::GetHybridReportingMode returned %d",
             int(reply[0]));
    // The byte is checked before the cast, so mode never takes a value outside the enum from this
    // path.
    switch (reply[0]) {
        case HybridReporting::Mode0:
        case HybridReporting::Mode1:
        case HybridReporting::Mode255:
            mode = static_cast<HybridReporting::Mode>(reply[0]);
            return true;
        default:
            xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature2400HybridTracking::GetHybridReportingMode UnknownMode");
            setError(ErrInvalidArgument);
            return false;
    }
}

bool Feature2400HybridTracking::SetHybridReportingMode(HybridReporting::Mode mode)
{
    std::vector<Byte> reply;
    return settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "SetHybridReportingMode", kSetHybridReportingMode,
                             {static_cast<Byte>(mode)}, reply, 0);
}

// Events come in long reports: event 15 carries raw data, event 1 the speed record.
void Feature2400HybridTracking::onFeatureReport(int event, const std::vector<Byte>& data)
{
    if (data.size() < kLongEvent)
        return;
    if (event == 15) {
        // The whole report is copied, including any bytes beyond 16, and each subscriber's call
        // receives that copy.
        const std::vector<Byte> raw = data;
        Producer<Report>::produce([raw](Report* s) { s->onHybridRawData(raw); },
                                  "Feature2400HybridTracking::Report::onHybridRawData");
    } else if (event == 1) {
        // Fields 2 to 5 are sign-extended and fields 6 and 7 are not. For example, bytes FF 9C
        // give field2 = -100 but field6 = 65436.
        HybridReporting::SpeedInfo info;
        info.field1 = data[0];
        info.field2 = static_cast<std::int16_t>(be16(data, 1));
        info.field3 = static_cast<std::int16_t>(be16(data, 3));
        info.field4 = static_cast<std::int16_t>(be16(data, 5));
        info.field5 = static_cast<std::int16_t>(be16(data, 7));
        info.field6 = static_cast<std::uint16_t>(be16(data, 9));
        info.field7 = static_cast<std::uint16_t>(be16(data, 11));
        // Byte 13 is skipped, and field8 holds the unsigned value of bytes 14-15.
        info.field8 = be16(data, 14);
        Producer<Report>::produce([info](Report* s) { s->onHybridStateChange(info); },
                                  "Feature2400HybridTracking::Report::onHybridStateChange");
    }
}

}  // namespace devio
