// Cost of the event framework:
//  1. producing one event to one immediate subscriber, against a plain
//     std::function call;
//  2. the round trip of one event through the run-loop queue: produced (and
//     enqueued) on one thread, run by call_event_from_runloop on another.
//
// Each case runs five times, the repetitions of all four interleaved in a
// random order; the ratios are those of the medians.
//
// Aim: an immediate produce costs a few plain calls; a queued one costs the
// thread hand-off, not the framework around it. Ratios to the plain call are
// printed.
#include <benchmark/benchmark.h>

#include "../common/Summary.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "CDevio.h"
#include "DeviceManager.h"
#include "Producer.h"

using namespace devio;

namespace {

class ISource {
public:
    class Value {
    public:
        using Source = ISource;
        virtual ~Value() = default;
        virtual void onValue(int) {}
    };
    virtual ~ISource() = default;
};

class Source : public ISource, public Producer<ISource::Value> {};

class Sink : public Subscriber<ISource::Value> {
public:
    void onValue(int v) override { total += v; }
    long long total = 0;
};

void BM_PlainFunctionCall(benchmark::State& state)
{
    long long total = 0;
    std::function<void(int)> call = [&total](int v) { total += v; };
    int v = 0;
    for (auto _ : state) {
        call(++v);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_PlainFunctionCall)->Repetitions(5);

void BM_ProduceImmediate(benchmark::State& state)
{
    auto source = std::make_shared<Source>();
    Sink sink;
    sink.subscribe(source, DeliveryImmediate);
    const std::string label = "Source::Value::onValue";
    int v = 0;
    for (auto _ : state) {
        const int value = ++v;
        source->produce([value](ISource::Value* s) { s->onValue(value); }, label);
        benchmark::DoNotOptimize(sink.total);
    }
}
BENCHMARK(BM_ProduceImmediate)->Repetitions(5);

// As the library's producers call it: the label built from a literal each time.
void BM_ProduceImmediateLiteralLabel(benchmark::State& state)
{
    auto source = std::make_shared<Source>();
    Sink sink;
    sink.subscribe(source, DeliveryImmediate);
    int v = 0;
    for (auto _ : state) {
        const int value = ++v;
        source->produce([value](ISource::Value* s) { s->onValue(value); }, "Source::Value::onValue");
        benchmark::DoNotOptimize(sink.total);
    }
}
BENCHMARK(BM_ProduceImmediateLiteralLabel)->Repetitions(5);

// The run loop: a thread that answers every RunLoopEvent signal with one
// call_event_from_runloop. Both sides spin, so the figure is the cost of the
// queue and the hand-over, not of waking a sleeping thread.
class RunLoopThread : public Subscriber<IDeviceManager::RunLoopEvent> {
public:
    RunLoopThread()
    {
        subscribe(cdevio, DeliveryImmediate);
        thread_ = std::thread([this] {
            long long answered = 0;
            while (!stop_.load(std::memory_order_acquire)) {
                if (signals_.load(std::memory_order_acquire) > answered) {
                    ++answered;
                    cdevio.call_event_from_runloop();
                }
            }
        });
    }
    ~RunLoopThread()
    {
        stop_ = true;
        thread_.join();
        unsubscribe(cdevio);
    }
    void onRunLoopEvent() override { signals_.fetch_add(1, std::memory_order_release); }

private:
    std::atomic<long long> signals_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class QueuedSink : public Subscriber<ISource::Value> {
public:
    void onValue(int v) override { seen.store(v, std::memory_order_release); }
    std::atomic<int> seen{0};
};

void BM_RunLoopRoundTrip(benchmark::State& state)
{
    cdevio.reset();
    auto source = std::make_shared<Source>();
    QueuedSink sink;
    sink.subscribe(source, DeliveryQueued);
    {
        RunLoopThread runloop;
        int v = 0;
        for (auto _ : state) {
            const int value = ++v;
            source->produce([value](ISource::Value* s) { s->onValue(value); }, "Source::Value::onValue");
            while (sink.seen.load(std::memory_order_acquire) != value) {}
        }
    }
    sink.unsubscribe(source);
    cdevio.reset();
}
BENCHMARK(BM_RunLoopRoundTrip)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    auto get = [&](const char* name) { return reporter.nanoseconds(name); };
    const double plain = get("BM_PlainFunctionCall");
    const double produce = get("BM_ProduceImmediate");
    const double literal = get("BM_ProduceImmediateLiteralLabel");
    const double roundTrip = get("BM_RunLoopRoundTrip");
    if (plain > 0) {
        std::printf("\nproduce to one immediate subscriber: %.1f ns, plain std::function call: %.1f ns, ratio %.1f\n",
                    produce, plain, produce / plain);
        std::printf("  with the label built from a literal: %.1f ns, ratio %.1f\n", literal, literal / plain);
        std::printf(
            "run-loop round trip (enqueue on one thread, run on another): %.1f ns, ratio to the plain call %.0f, "
            "to an immediate produce %.1f\n",
            roundTrip, roundTrip / plain, roundTrip / produce);
    }
    cdevio.shutdown();
    return 0;
}
