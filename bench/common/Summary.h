#pragma once
// What a benchmark summary compares: for each benchmark, the median of its
// repetitions when several are asked for (--benchmark_repetitions or
// Repetitions), else its single run. The single repetitions and the other
// aggregates (mean, standard deviation, coefficient of variation) are left out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Run = benchmark::BenchmarkReporter::Run;

// True for the run that stands for its benchmark in a summary.
inline bool IsSummaryRun(const Run& run)
{
    if (run.error_occurred)
        return false;
    if (run.run_type == Run::RT_Aggregate)
        return run.aggregate_name == "median";
    return run.repetitions <= 1;
}

// The benchmark's name without the repetition and aggregate suffixes, with
// its arguments ("BM_Devio/4").
inline std::string SummaryName(const Run& run)
{
    return run.run_name.args.empty() ? run.run_name.function_name
                                     : run.run_name.function_name + "/" + run.run_name.args;
}

// Console output, and the summary runs kept by name.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (IsSummaryRun(run))
                runs_[SummaryName(run)] = run;
        ConsoleReporter::ReportRuns(runs);
    }
    // The run of a benchmark, or null when it did not run (skipped or failed).
    const Run* find(const std::string& name) const
    {
        const auto found = runs_.find(name);
        return found == runs_.end() ? nullptr : &found->second;
    }
    // Nanoseconds of real time per iteration (0 when the benchmark did not run).
    double nanoseconds(const std::string& name) const
    {
        const Run* run = find(name);
        return run ? run->GetAdjustedRealTime() * ToNanoseconds(run->time_unit) : 0.0;
    }
    // A counter of the run (0 when absent).
    double counter(const std::string& name, const std::string& counterName) const
    {
        const Run* run = find(name);
        if (!run)
            return 0.0;
        const auto found = run->counters.find(counterName);
        return found == run->counters.end() ? 0.0 : found->second.value;
    }
    const std::map<std::string, Run>& runs() const { return runs_; }

private:
    static double ToNanoseconds(benchmark::TimeUnit unit)
    {
        switch (unit) {
            case benchmark::kSecond:
                return 1e9;
            case benchmark::kMillisecond:
                return 1e6;
            case benchmark::kMicrosecond:
                return 1e3;
            default:
                return 1.0;
        }
    }
    std::map<std::string, Run> runs_;
};

// Runs the benchmarks the command line asks for through the reporter. The
// repetitions of a program's benchmarks run in a random interleaved order
// (unless the command line says otherwise), so that a change of the machine's
// load during the run does not fall on one side of a comparison.
inline void RunAll(int& argc, char** argv, SummaryReporter& reporter)
{
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);  // later arguments override it
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

// For a run at 1 ms reply latency: "<label>: <t> ms for <count> <what>,
// elapsed / (<what> x 1 ms) = <ratio>" (nothing when it did not run).
inline void PrintAgainstReplies(const char* label, double nanoseconds, double count, const char* what)
{
    if (nanoseconds > 0 && count > 0)
        std::printf("%s: %.0f ms for %.0f %s, elapsed / (%s x 1 ms) = %.3f\n", label, nanoseconds / 1e6, count, what,
                    what, nanoseconds / (count * 1e6));
}

// Runs the benchmarks and prints "<label> <a> ns, <baselineLabel> <b> ns,
// ratio <a/b>" for a measured benchmark and its baseline.
inline int RatioMain(int argc, char** argv, const char* measured, const char* label, const char* baseline,
                     const char* baselineLabel)
{
    SummaryReporter reporter;
    RunAll(argc, argv, reporter);
    const double a = reporter.nanoseconds(measured);
    const double b = reporter.nanoseconds(baseline);
    if (a > 0 && b > 0)
        std::printf("%s %.0f ns, %s %.0f ns, ratio %.2f\n", label, a, baselineLabel, b, a / b);
    return 0;
}

}  // namespace bench
