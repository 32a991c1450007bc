/*
 * Keeps one mt19937 engine behind a mutex, seeded at most once per process; every draw takes the
 * same mutex.
 */
#include "Random.h"

#include <mutex>
#include <random>

namespace devio {

namespace {

struct Generator {
    std::mutex mutex;
    std::mt19937 engine;
    bool seeded = false;
};

Generator& generator()
{
    static Generator instance;
    return instance;
}

}  // namespace

bool seed_random_once(std::uint32_t seed)
{
    Generator& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.seeded) {
        return false;
    }
    g.engine.seed(seed);
    g.seeded = true;
    return true;
}

int random_number()
{
    Generator& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Shifting the 32-bit output right by one gives 0 to 0x7FFFFFFF, so the cast to int never goes
    // negative.
    return static_cast<int>(g.engine() >> 1);
}

}  // namespace devio
