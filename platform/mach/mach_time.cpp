/*
 * Provides mach_absolute_time and mach_timebase_info on top of steady_clock: a tick is one
 * nanosecond, so the timebase is 1/1.
 */
#include "platform/mach/mach_time.h"

#include <chrono>

uint64_t mach_absolute_time()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

int mach_timebase_info(mach_timebase_info_t info)
{
    if (info == nullptr)
        return 4;  // invalid argument
    info->numer = 1;
    info->denom = 1;
    return 0;
}
