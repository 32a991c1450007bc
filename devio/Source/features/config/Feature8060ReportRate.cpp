/*
 * Reads and sets the 0x8060 report rate without caching. A rate outside 1 to 8 is refused both on
 * the way in and on the way out with ErrInvalidArgument.
 */
#include "Feature8060ReportRate.h"

#include "FeatureSettings.h"

namespace devio {

namespace {

// The accepted range for both the value read and the value written, so 0 and 9 both fail.
bool validRate(unsigned rate) { return rate >= 1 && rate <= 8; }
}  // namespace

DEVIO_FEATURE(8060, Feature8060ReportRate)

bool Feature8060ReportRate::GetReportRateList(unsigned char* list)
{
    if (!list) {
        setError(ErrInvalidArgument);
        return false;
    }
    // The list byte is passed through as the device gives it, with no range check.
    return settings::getByte(*this, kGetReportRateList, {}, list, NoCache);
}

bool Feature8060ReportRate::GetReportRate(unsigned char* rate)
{
    if (!rate) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::GetReportRate null ptr");
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    if (!settings::request(*this, DEVIO_TRACE_SITE(kTag), 3, "GetReportRate", kGetReportRate, {}, reply, 1))
        return false;
    // Only reply[0] is used, and a device value out of range is reported as ErrInvalidArgument
    // like a bad caller argument.
    if (!validRate(reply[0])) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::GetReportRate invalid report rate");
        setError(ErrInvalidArgument);
        return false;
    }
    *rate = reply[0];
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::GetReportRate succeeded");
    return true;
}

bool Feature8060ReportRate::SetReportRate(unsigned char rate)
{
    if (!validRate(rate)) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::SetReportRate invalid report rate");
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    // The reply is not examined, so the result is that of sendFeatureCommand.
    if (!sendFeatureCommand(kSetReportRate, {rate}, reply, NoCache)) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::SetReportRate failed (%dms)", rate);
        return false;
    }
    return true;
}

}  // namespace devio
