#pragma once
// Two halves of a comparison run in turns (the code measured and its
// baseline): each half keeps the time, CPU time and wake-ups of each of its
// runs, and the comparison takes their medians, so that a change of the
// machine's load falls on both halves alike.
#include <algorithm>
#include <chrono>
#include <vector>

#include "Counters.h"

namespace bench {

// The times, CPU times and wake-ups of one half's runs.
struct Half {
    std::vector<double> seconds, cpu, wakeUps;  // per run
};

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double Least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Times one run of `run` (true when it did its work) into `half`.
template <typename Run>
bool Timed(Half& half, Run run)
{
    const auto before = ProcessCounts::now();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run();
    half.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const auto after = ProcessCounts::now();
    half.cpu.push_back((after.cpuNanoseconds - before.cpuNanoseconds) / 1e9);
    half.wakeUps.push_back(static_cast<double>(after.wakeUps - before.wakeUps));
    return ok;
}

}  // namespace bench
