/*
 * Reads the supported-rate byte and the current rate, and sets the rate, through functions 0, 1
 * and 2, all uncached. A rate outside 1 to 8 is refused both when read back and before it is sent.
 */
#include "Feature8060ReportRate.h"

#include "FeatureSettings.h"

namespace devio {

namespace {

// 1 to 8 inclusive.
bool validRate(unsigned rate) { return rate >= 1 && rate <= 8; }
}  // namespace

DEVIO_FEATURE(8060, Feature8060ReportRate)

bool Feature8060ReportRate::GetReportRateList(unsigned char* list)
{
    if (!list) {
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, NoCache))
        return false;
    *list = reply[0];
    return true;
}

bool Feature8060ReportRate::GetReportRate(unsigned char* rate)
{
    if (!rate) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::GetReportRate null ptr");
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    if (!sendFeatureCommand(1, {}, reply, NoCache)) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::GetReportRate failed");
        return false;
    }
    if (reply.empty()) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::GetReportRate response too short");
        setError(CommandResponseTooShort);
        return false;
    }
    // A rate of 0 or above 8 fails with ErrInvalidArgument and leaves *rate unchanged.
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
    // A rate of 9 fails with ErrInvalidArgument, and nothing reaches the device.
    if (!validRate(rate)) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::SetReportRate invalid report rate");
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    if (!sendFeatureCommand(2, {rate}, reply, NoCache)) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8060ReportRate::SetReportRate failed (%dms)", rate);
        return false;
    }
    return true;
}

}  // namespace devio
