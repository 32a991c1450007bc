// The console reporter of the benchmark programs that compare two figures:
// it keeps each benchmark's time (the median when repetitions are asked for).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Runs the benchmarks and prints "<label> <a> ns, <baselineLabel> <b> ns, ratio <a/b>".
    static int Main(int argc, char** argv, const char* measured, const char* label, const char* baseline,
                    const char* baselineLabel)
    {
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        const auto a = reporter.times.find(measured);
        const auto b = reporter.times.find(baseline);
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
            std::printf("%s %.0f ns, %s %.0f ns, ratio %.2f\n", label, a->second, baselineLabel, b->second,
                        a->second / b->second);
        return 0;
    }

    std::map<std::string, double> times;
};
