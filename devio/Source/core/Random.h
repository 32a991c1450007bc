#pragma once
// The one random-number generator of the library: software IDs, configuration
// cookies, ping data and retry pauses all draw from it. Command threads and
// the main thread share it, so every draw is taken under its lock.
#include <cstdint>

namespace devio {

// Seeds the generator unless it has been seeded before in this process;
// returns true when this call seeded it. The device manager seeds it from the
// steady clock when it is constructed.
bool seed_random_once(std::uint32_t seed);

// A number from 0 to 0x7FFFFFFF (the range of rand()).
int random_number();

}  // namespace devio
