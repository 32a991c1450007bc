#pragma once
// Monotonic clock in the form the hardware layer measures response times with:
// ticks of mach_absolute_time, converted to nanoseconds by numer / denom.
#include <cstdint>

struct mach_timebase_info_data_t {
    uint32_t numer;
    uint32_t denom;
};
typedef mach_timebase_info_data_t* mach_timebase_info_t;

uint64_t mach_absolute_time();
int mach_timebase_info(mach_timebase_info_t info);
