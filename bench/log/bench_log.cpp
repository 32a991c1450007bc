// Trace throughput to the log file from 1, 4 and 8 threads: the devio logger
// next to the same lines written through spdlog's asynchronous logger, in its
// two forms: blocking (a tracer waits while the queue is full) and
// non-blocking (the oldest queued line is overwritten and counted).
//
// Like with like: spdlog's queue gets devio's queue capacity, 2^20 entries
// (devio::LogBuffer::kMaxEntries: devio's queue starts at 30,000 entries and
// grows to that while its writer keeps up). spdlog's own default queue, 8,192
// entries, is measured beside it and labelled so; devio runs as it ships in
// every row.
//
// Each run traces kMessages messages spread over the threads and ends when the
// last one is in the file (the time includes draining the queue and the
// file's flush, both loggers alike). The devio logger's tracing threads never
// wait: a line that finds the queue full is dropped and counted; so does
// spdlog's non-blocking form. Each cell shows the lines written per second
// and the lines dropped beside each other, never a rate that counts a dropped
// line as written. Every case runs five times, the repetitions of all cases
// interleaved in a random order; the medians are shown.
//
// Aim: at equal queue capacity, the devio logger writes at least as many
// lines per second as spdlog's blocking form at every thread count; the lines
// it drops are printed beside.
#include <benchmark/benchmark.h>

#include "../common/Summary.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LogBuffer.h"
#include "XLogSettings.h"
#include "xlog.h"

#ifdef BENCH_WITH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr int kMessages = 400000;
const char* const kFunction = "virtual bool devio::Device::sendSynchronousCommand(const Bytes&, Bytes&, int)";

std::string g_folder;

template <typename Trace>
double runThreads(int threads, Trace trace)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    const int each = kMessages / threads;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) {}
            for (int i = 0; i < each; ++i)
                trace(t, i);
        });
    while (ready.load() < threads) {}
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& thread : pool)
        thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lines written per second come out as the run's items_per_second; the
// lines written and dropped per run as counters.
void record(benchmark::State& state, double seconds, long written, long dropped)
{
    state.SetIterationTime(seconds);
    state.SetItemsProcessed(state.items_processed() + written);
    state.counters["written"] = benchmark::Counter(state.counters["written"].value + static_cast<double>(written),
                                                   benchmark::Counter::kAvgIterations);
    state.counters["dropped"] = benchmark::Counter(state.counters["dropped"].value + static_cast<double>(dropped),
                                                   benchmark::Counter::kAvgIterations);
}

// Waits as devio::LogBuffer::waitUntilWritten does: a look every 200 us.
template <typename Done>
void pollUntil(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_Devio(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        devio::xlog_testing::reset();
        devio::xLogInit();
        devio::LogBuffer::waitUntilWritten(std::chrono::seconds(5));
        std::atomic<long> dropped{0};
        const auto start = std::chrono::steady_clock::now();
        runThreads(threads, [&](int t, int i) {
            if (!devio::xTrace2a("Device", 3, kFunction, "message %d from thread %d: sent 20 bytes", i, t))
                dropped.fetch_add(1, std::memory_order_relaxed);
        });
        devio::LogBuffer::waitUntilWritten(std::chrono::seconds(60));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        record(state, seconds, (kMessages / threads) * threads - dropped.load(), dropped.load());
    }
}

#ifdef BENCH_WITH_SPDLOG
// state.range(1): 0 blocking (spdlog's asynchronous default), 1 non-blocking
// (the oldest line overwritten when the queue is full); state.range(2): the
// queue's capacity in entries.
void BM_Spdlog(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const bool blocking = state.range(1) == 0;
    const auto capacity = static_cast<std::size_t>(state.range(2));
    for (auto _ : state) {
        const std::string file = g_folder + "/spdlog.log";
        std::filesystem::remove(file);
        spdlog::init_thread_pool(capacity, 1);
        auto logger = blocking ? spdlog::basic_logger_mt<spdlog::async_factory>("bench", file)
                               : spdlog::basic_logger_mt<spdlog::async_factory_nonblock>("bench", file);
        // The same fields as a devio file line.
        logger->set_pattern(
            "%E.%f\t%Y/%m/%d %H:%M:%S.%e\t%P\t<%05t>.devio.bench\t3\t%-20!n\tDevice::sendSynchronousCommand %v");
        const auto start = std::chrono::steady_clock::now();
        runThreads(threads, [&](int t, int i) { logger->info("message {} from thread {}: sent 20 bytes", i, t); });
        // The flush is queued behind the lines: once the queue is empty, the
        // worker has written them all; the file is then flushed here, as
        // devio's wait does.
        logger->flush();
        pollUntil([] { return spdlog::thread_pool()->queue_size() == 0; });
        for (const auto& sink : logger->sinks())
            sink->flush();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long dropped = static_cast<long>(spdlog::thread_pool()->overrun_counter());
        logger.reset();
        spdlog::shutdown();  // joins the worker
        record(state, seconds, (kMessages / threads) * threads - dropped, dropped);
    }
}
#endif

constexpr long kEqualCapacity = devio::LogBuffer::kMaxEntries;
constexpr long kSpdlogDefault = 8192;  // spdlog::details::default_async_q_size
constexpr int kRepetitions = 5;

void Register()
{
    for (const int threads : {1, 4, 8}) {
        benchmark::RegisterBenchmark("BM_Devio", BM_Devio)
            ->Arg(threads)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(kRepetitions);
#ifdef BENCH_WITH_SPDLOG
        for (const long capacity : {kEqualCapacity, kSpdlogDefault})
            for (const int nonBlocking : {0, 1})
                benchmark::RegisterBenchmark("BM_Spdlog", BM_Spdlog)
                    ->Args({threads, nonBlocking, capacity})
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1)
                    ->Repetitions(kRepetitions);
#endif
    }
}

}  // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/bench_log_XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    g_folder = pattern;
    ::setenv("HOME", g_folder.c_str(), 1);
    ::setenv("DEVIO_XLOG_OUTPUT", "4", 1);  // the log file only
    Register();
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);

    // Lines written per second, then the lines dropped per run of kMessages.
    const auto cell = [&](const std::string& name) {
        char text[64] = "-";
        if (const double rate = reporter.counter(name, "items_per_second"); rate > 0)
            std::snprintf(text, sizeof text, "%.0f (%.0f)", rate, reporter.counter(name, "dropped"));
        return std::string(text);
    };
    const auto table = [&](const char* title, long capacity) {
        std::printf("\n%s\n%-8s %22s %22s %22s %8s\n", title, "threads", "devio written/s (drop)",
                    "spdlog block. (drop)", "spdlog non-bl. (drop)", "ratio");
        for (int threads : {1, 4, 8}) {
            const std::string devio = "BM_Devio/" + std::to_string(threads);
            const std::string spdlog = "BM_Spdlog/" + std::to_string(threads);
            const std::string size = "/" + std::to_string(capacity);
            const double rate = reporter.counter(devio, "items_per_second");
            const double blocking = reporter.counter(spdlog + "/0" + size, "items_per_second");
            if (rate <= 0)
                continue;
            char ratio[16] = "-";
            if (blocking > 0)
                std::snprintf(ratio, sizeof ratio, "%.2f", rate / blocking);
            std::printf("%-8d %22s %22s %22s %8s\n", threads, cell(devio).c_str(), cell(spdlog + "/0" + size).c_str(),
                        cell(spdlog + "/1" + size).c_str(), ratio);
        }
    };
    char title[128];
    std::snprintf(title, sizeof title, "equal queue capacity: spdlog's queue %ld entries, devio's grows to %ld",
                  kEqualCapacity, kEqualCapacity);
    table(title, kEqualCapacity);
    std::snprintf(title, sizeof title, "default forms: spdlog's default queue, %ld entries, devio as above",
                  kSpdlogDefault);
    table(title, kSpdlogDefault);
    std::printf(
        "(medians of %d runs: lines written per second, lines dropped of %d per run, ratio: devio against spdlog "
        "blocking)\n",
        kRepetitions, kMessages);
    devio::xlog_testing::reset();
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
    return 0;
}
