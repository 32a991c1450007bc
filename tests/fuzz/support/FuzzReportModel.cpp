#include "FuzzReportModel.h"

#include <thread>

namespace fuzz {

Bytes FuzzReportModel::unsolicited()
{
    return withInput([this](FuzzedDataProvider& in) { return Unsolicited(in, dialect_); });
}

std::vector<sim::InputReport> FuzzReportModel::handleOutputReport(const Bytes& report)
{
    const Answer answer = withInput([&](FuzzedDataProvider& in) { return AnswerRequest(in, report, dialect_); });
    if (answer.reports.empty())
        silentUntil_.store((std::chrono::steady_clock::now() + silenceCost_).time_since_epoch().count());
    std::vector<sim::InputReport> out;
    for (const Bytes& r : answer.reports)
        out.push_back(sim::InputReport{r, {}});
    return out;
}

void FuzzReportModel::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        const auto since = now - Clock::time_point(Clock::duration(last_.load()));
        const bool waited = now >= Clock::time_point(Clock::duration(silentUntil_.load()));
        if ((since >= quiet && waited) || now >= end)
            return;
        // Polled finely: the quiet periods are a millisecond or two.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace fuzz
