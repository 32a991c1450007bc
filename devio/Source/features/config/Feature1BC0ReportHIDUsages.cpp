/*
 * Sends usage lists to 0x1BC0 and turns its usage events back into UsagePackage reports. A request
 * carries the leading byte, the two-byte page and at most six two-byte usages. A longer list is
 * split over several requests by calling reportUsages again on what is left.
 */
#include "Feature1BC0ReportHIDUsages.h"

#include <algorithm>

namespace devio {

namespace {
constexpr std::size_t kMinUsages = 2;
constexpr std::size_t kMaxUsages = 6;
}  // namespace

DEVIO_FEATURE(1BC0, Feature1BC0ReportHIDUsages)

bool Feature1BC0ReportHIDUsages::getInfo() { return true; }

bool Feature1BC0ReportHIDUsages::reportUsages(Byte leading, UsagePackage package)
{
    if (package.usages.size() < kMinUsages)
        return false;
    // For example, 9 usages send 6 now, then the 3 left in a second request. With 7 usages the
    // single usage left fails the two-usage minimum, so false is returned after the first request
    // was already sent.
    const std::size_t n = std::min(package.usages.size(), kMaxUsages);
    std::vector<Byte> params{leading};
    put16(params, package.usagePage & 0xFFFF);
    for (std::size_t i = 0; i < n; ++i)
        put16(params, package.usages[i] & 0xFFFF);
    if (!command(kReportUsages, params))
        return false;
    if (n == package.usages.size())
        return true;
    package.usages.erase(package.usages.begin(), package.usages.begin() + static_cast<std::ptrdiff_t>(n));
    // The call goes through the interface, so it is a virtual call and an override in a derived
    // class would handle the remainder.
    return static_cast<IFeature1BC0ReportHIDUsages*>(this)->reportUsages(leading, std::move(package));
}

// This request carries no parameters.
bool Feature1BC0ReportHIDUsages::resetAllUsages() { return command(kResetAllUsages); }

// Event 0: the usage page, then one usage per byte.
void Feature1BC0ReportHIDUsages::onFeatureReport(int event, const std::vector<Byte>& data)
{
    if (event != 0)
        return;
    UsagePackage package;
    package.usagePage = be16(data, 0);
    // Each byte after the page is one usage. For example, 00 01 05 06 gives page 1 with usages 5
    // and 6.
    for (std::size_t i = 2; i < data.size(); ++i)
        package.usages.push_back(data[i]);
    Producer<Report>::produce([package](Report* s) { s->OnUsageEvent(package); },
                              "IFeature1BC0ReportHIDUsages::Report::OnUsageEvent");
}

}  // namespace devio
