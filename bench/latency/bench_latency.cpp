// How late the simulated device answers when its reply is due in 1 ms: from
// the write on a bare session of the simulated HID stack to the reply's
// arrival at the session's input handler (on the device's own thread, right
// after its wait), less the 1 ms. Three arms in the same run: as the
// simulator runs (the device threads' timer slack at its minimum, the wait
// sleeping to the spin margin before the due time and spinning the rest);
// the same without the spin (sleeping all the way to the due time); and
// without the spin at the system's default timer slack (50 us). Beside each,
// the CPU time the device's thread spends per reply (the process's less the
// benchmark thread's), so that what the spin costs shows.
//
// The baseline, in the same run: how late a bare thread with the same timer
// slack wakes from a sleep to an absolute deadline 1 ms ahead, which is what
// the machine itself adds (the scheduler's delay, tens of microseconds even
// on an idle virtual machine, far more under load); sleeping alone cannot
// answer earlier than that.
//
// Aim: a median lateness of at most 20 us on an idle machine; the 99th
// percentile is printed beside it.
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "../common/Summary.h"
#include "sim/DeviceTiming.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/models/CoreFeatures.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLatency = std::chrono::milliseconds(1);
const std::vector<uint8_t> kPing = {0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x5A};  // root ping, software ID 10

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

// The CPU time of the whole process and of the calling thread.
std::chrono::nanoseconds CpuTime(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

constexpr int64_t kDefaultMargin = -1;

// state.range(0): the device threads' timer slack in nanoseconds;
// state.range(1): their spin margin in microseconds, or kDefaultMargin.
void BM_ReplyLateness(benchmark::State& state)
{
    const auto savedMargin = sim::DeviceSpinMargin();
    sim::SetDeviceTimerSlack(std::chrono::nanoseconds(state.range(0)));
    if (state.range(1) != kDefaultMargin)
        sim::SetDeviceSpinMargin(std::chrono::microseconds(state.range(1)));
    auto backend = std::make_shared<sim::hid::SimHidBackend>();
    const uint64_t node =
        backend->plug(sim::hid::SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), std::make_shared<sim::CoreDevice>());
    sim::hid::TransportFaults faults;
    faults.latency = kLatency;
    backend->setFaults(node, faults);

    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    Clock::time_point arrived;
    int error = 0;
    auto session = backend->open(
        node,
        [&](const uint8_t*, size_t) {
            const auto now = Clock::now();
            {
                std::lock_guard<std::mutex> g(m);
                arrived = now;
                got = true;
            }
            cv.notify_one();
        },
        [] {}, error);
    std::vector<double> lateness;  // microseconds
    lateness.reserve(static_cast<size_t>(state.max_iterations));
    // Besides the device's thread the process has only this one, which
    // sleeps while the reply is due.
    const auto processStart = CpuTime(CLOCK_PROCESS_CPUTIME_ID);
    const auto threadStart = CpuTime(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        const auto sent = Clock::now();
        std::unique_lock<std::mutex> g(m);
        got = false;
        g.unlock();
        if (session->write(kPing.data(), kPing.size()) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        g.lock();
        if (!cv.wait_for(g, std::chrono::seconds(3), [&] { return got; })) {
            state.SkipWithError("no reply");
            break;
        }
        lateness.push_back(std::chrono::duration<double, std::micro>(arrived - sent - kLatency).count());
    }
    const auto others =
        (CpuTime(CLOCK_PROCESS_CPUTIME_ID) - processStart) - (CpuTime(CLOCK_THREAD_CPUTIME_ID) - threadStart);
    session.reset();
    backend->unplug(node);
    sim::SetDeviceTimerSlack(std::chrono::nanoseconds(1));
    sim::SetDeviceSpinMargin(savedMargin);
    state.counters["median_us"] = percentile(lateness, 0.5);
    state.counters["p99_us"] = percentile(lateness, 0.99);
    if (!lateness.empty())
        state.counters["device_cpu_us"] =
            std::chrono::duration<double, std::micro>(others).count() / static_cast<double>(lateness.size());
}
BENCHMARK(BM_ReplyLateness)
    ->Args({1, kDefaultMargin})
    ->Args({1, 0})
    ->Args({50000, 0})
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The baseline: this thread, with the device threads' timer slack, sleeps to
// an absolute deadline 1 ms ahead of each start.
void BM_SleepLateness(benchmark::State& state)
{
    const int savedSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    sim::ApplyDeviceTimerSlack();
    std::vector<double> lateness;  // microseconds
    lateness.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto due = Clock::now() + kLatency;
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch());
        timespec deadline{};
        deadline.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1000000000);
        deadline.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
        lateness.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
    }
    if (savedSlack > 0)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(savedSlack), 0, 0, 0);
    state.counters["median_us"] = percentile(lateness, 0.5);
    state.counters["p99_us"] = percentile(lateness, 0.99);
}
BENCHMARK(BM_SleepLateness)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    const std::string spin = "sleep, then spin the last " + std::to_string(sim::DeviceSpinMargin().count()) + " us";
    const std::string arms[][2] = {
        {"BM_ReplyLateness/1/-1", "reply due in 1 ms, timer slack 1 ns, " + spin + " (the simulator's)"},
        {"BM_ReplyLateness/1/0", "reply due in 1 ms, timer slack 1 ns, sleep only"},
        {"BM_ReplyLateness/50000/0", "reply due in 1 ms, timer slack 50 us (the system's default), sleep only"},
        {"BM_SleepLateness", "bare 1 ms sleep to an absolute deadline, timer slack 1 ns (the machine's own)"}};
    for (const auto& [name, label] : arms) {
        if (!reporter.find(name))
            continue;
        std::printf("%s: lateness median %.1f us, 99th percentile %.1f us", label.c_str(),
                    reporter.counter(name, "median_us"), reporter.counter(name, "p99_us"));
        if (reporter.find(name)->counters.count("device_cpu_us"))
            std::printf("; device thread CPU %.1f us per reply", reporter.counter(name, "device_cpu_us"));
        std::printf("\n");
    }
    if (reporter.find(arms[0][0]) && reporter.find(arms[1][0]))
        std::printf("what the spin costs: %.1f us of the device thread's CPU time per reply\n",
                    reporter.counter(arms[0][0], "device_cpu_us") - reporter.counter(arms[1][0], "device_cpu_us"));
    if (reporter.find(arms[1][0]) && reporter.find(arms[3][0]))
        std::printf("the simulator's own share of the median lateness, sleeping only: %.1f us\n",
                    reporter.counter(arms[1][0], "median_us") - reporter.counter(arms[3][0], "median_us"));
    return 0;
}
