#pragma once
// Stable counts of a benchmark, which a loaded machine disturbs far less than
// wall time: the process's voluntary context switches (the threads that had
// to be woken) and its CPU time (every thread, user and system), each per
// iteration.
//
// A CountScope given the name of the threads that stand for the device
// (a simulator's) also splits the wake-ups by thread: "host_wakeups" for the
// other threads, "device_wakeups" for those. They are read per thread from
// /proc: a thread that ended before the count was recorded is in neither
// (the process's count still has it).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "Summary.h"

namespace bench {

// Each thread of the process now: its name and its voluntary context switches.
struct ThreadCount {
    std::string name;
    long wakeUps = 0;
};
inline std::map<std::string, ThreadCount> ThreadCountsNow()
{
    std::map<std::string, ThreadCount> threads;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr)
        return threads;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        ThreadCount count;
        std::ifstream comm(task + "/comm");
        std::getline(comm, count.name);
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                count.wakeUps = std::stol(line.substr(line.find(':') + 1));
        threads[e->d_name] = count;
    }
    ::closedir(dir);
    return threads;
}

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
// With `deviceThreads` (a thread name), also "host_wakeups" and "device_wakeups".
class CountScope {
public:
    explicit CountScope(const char* deviceThreads = nullptr)
        : deviceThreads_(deviceThreads),
          threads_(deviceThreads ? ThreadCountsNow() : decltype(threads_)()),
          start_(ProcessCounts::now())
    {}
    void record(benchmark::State& state, double opsPerIteration = 1) const
    {
        const ProcessCounts end = ProcessCounts::now();
        auto perIteration = [&](double value) {
            return benchmark::Counter(value / opsPerIteration, benchmark::Counter::kAvgIterations);
        };
        state.counters["wakeups"] = perIteration(static_cast<double>(end.wakeUps - start_.wakeUps));
        state.counters["cpu_ns"] = perIteration(end.cpuNanoseconds - start_.cpuNanoseconds);
        if (deviceThreads_ == nullptr)
            return;
        long host = 0, device = 0;
        for (const auto& [tid, now] : ThreadCountsNow()) {
            const auto before = threads_.find(tid);
            const long woken = now.wakeUps - (before == threads_.end() ? 0 : before->second.wakeUps);
            (now.name == deviceThreads_ ? device : host) += woken;
        }
        state.counters["host_wakeups"] = perIteration(static_cast<double>(host));
        state.counters["device_wakeups"] = perIteration(static_cast<double>(device));
    }

private:
    const char* deviceThreads_;
    std::map<std::string, ThreadCount> threads_;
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
    std::printf(", wake-ups %.2f / %.2f", reporter.counter(measured, "wakeups"), reporter.counter(baseline, "wakeups"));
    const Run* measuredRun = reporter.find(measured);
    const Run* baselineRun = reporter.find(baseline);
    if (measuredRun && baselineRun && measuredRun->counters.count("host_wakeups") &&
        baselineRun->counters.count("host_wakeups"))
        std::printf(" (host threads %.2f / %.2f, device threads %.2f / %.2f)",
                    reporter.counter(measured, "host_wakeups"), reporter.counter(baseline, "host_wakeups"),
                    reporter.counter(measured, "device_wakeups"), reporter.counter(baseline, "device_wakeups"));
    std::printf("\n");
}

}  // namespace bench
