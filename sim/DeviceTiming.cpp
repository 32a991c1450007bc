#include "sim/DeviceTiming.h"

#include <sys/prctl.h>

#include <atomic>

namespace sim {

namespace {
std::atomic<long long> gSlackNanoseconds{1};
}  // namespace

void ApplyDeviceTimerSlack()
{
    ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(gSlackNanoseconds.load()), 0, 0, 0);
}

void SetDeviceTimerSlack(std::chrono::nanoseconds slack) { gSlackNanoseconds = slack.count() > 0 ? slack.count() : 1; }

}  // namespace sim
