#pragma once
// Stable counts of a benchmark, which a loaded machine disturbs far less than
// wall time: the process's voluntary context switches (the threads that had
// to be woken) and its CPU time (every thread, user and system), each per
// iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>

#include "Summary.h"

namespace bench {

struct ProcessCounts {
    long wakeUps = 0;
    double cpuNanoseconds = 0;

    static ProcessCounts now()
    {
        struct rusage ru = {};
        getrusage(RUSAGE_SELF, &ru);
        ProcessCounts c;
        c.wakeUps = ru.ru_nvcsw;
        c.cpuNanoseconds =
            (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e9 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e3;
        return c;
    }
};

// Counts from construction to record(): "wakeups" and "cpu_ns" per iteration.
class CountScope {
public:
    CountScope() : start_(ProcessCounts::now()) {}
    void record(benchmark::State& state, double opsPerIteration = 1) const
    {
        const ProcessCounts end = ProcessCounts::now();
        state.counters["wakeups"] = benchmark::Counter(
            static_cast<double>(end.wakeUps - start_.wakeUps) / opsPerIteration, benchmark::Counter::kAvgIterations);
        state.counters["cpu_ns"] = benchmark::Counter((end.cpuNanoseconds - start_.cpuNanoseconds) / opsPerIteration,
                                                      benchmark::Counter::kAvgIterations);
    }

private:
    ProcessCounts start_;
};

// "<label>: wall <a> / <b> ns = <r>, CPU <a> / <b> ns = <r>, wake-ups <a> / <b>"
// for a measured benchmark and its baseline (medians of their repetitions).
inline void PrintComparison(const SummaryReporter& reporter, const char* label, const char* measured,
                            const char* baseline)
{
    const double a = reporter.nanoseconds(measured);
    const double b = reporter.nanoseconds(baseline);
    if (a <= 0 || b <= 0)
        return;
    const double cpuA = reporter.counter(measured, "cpu_ns");
    const double cpuB = reporter.counter(baseline, "cpu_ns");
    std::printf("%s: wall %.0f / %.0f ns = %.2f", label, a, b, a / b);
    if (cpuA > 0 && cpuB > 0)
        std::printf(", CPU %.0f / %.0f ns = %.2f", cpuA, cpuB, cpuA / cpuB);
    std::printf(", wake-ups %.2f / %.2f\n", reporter.counter(measured, "wakeups"),
                reporter.counter(baseline, "wakeups"));
}

}  // namespace bench
