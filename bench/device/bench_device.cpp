// One HID++ request through Device::sendSynchronousCommand against a
// simulator without latency, next to the same bytes over the bare simulated
// transport (write, wait for the reply). Traces go where the settings send
// them: the trace file is on unless DEVIO_XLOG_OUTPUT says otherwise.
//
// Beside it: the same request with the trace file off, and what one system
// call costs on this machine. A request makes four system calls the bare
// transport does not: the device lock's two semaphore operations, and the
// two reads of the semaphore's value that its level-3 trace lines carry,
// which the trace file takes at its default level.
//
// Aim: with the trace file on, at most 1.2 x the bare transport's CPU time per
// request (process CPU, every thread, the log writer's too); the wall-time
// ratio and the wake-ups are printed beside it.
#include <benchmark/benchmark.h>

#include "../common/Counters.h"
#include "../common/Summary.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "CDevio.h"
#include "Device.h"
#include "DeviceManager.h"
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/models/CoreFeatures.h"
#include "xlog.h"

namespace {

using Bytes = std::vector<devio::Byte>;

class Echo : public sim::FeatureHandler {
public:
    Echo() : FeatureHandler(0x1234) {}
    sim::Answer call(sim::HidppDevice&, const sim::Request& rq) override { return sim::Answer::reply(rq.params); }
};

struct Rig {
    Rig()
    {
        model = std::make_shared<sim::CoreDevice>();
        index = model->addFeature(std::make_shared<Echo>());
        sim::SimHardwareDevice::Options options;
        options.pid = 0x6F00;
        options.latency = sim::Millis(0);
        hw = sim::SimHardwareDevice::create(model, options);
        manager = devio::cdevio.getimpl();
        device = devio::Device::CreateDevice(manager, hw);
        device->initDevice(manager);
        device->feature_by_id(0x1234);  // loads the root and the firmware information
        request = {0x10, 0xFF, index, static_cast<devio::Byte>(0x10 | device->swid()), 1, 2, 3};
    }
    ~Rig()
    {
        device.reset();
        hw->stop();
        manager.reset();
        devio::cdevio.reset();
    }
    std::shared_ptr<sim::CoreDevice> model;
    std::shared_ptr<sim::SimHardwareDevice> hw;
    std::shared_ptr<devio::DeviceManager> manager;
    std::shared_ptr<devio::Device> device;
    devio::Byte index = 0;
    Bytes request;
};

void sendRequests(benchmark::State& state, Rig& rig)
{
    Bytes reply;
    const bench::CountScope counts;
    for (auto _ : state) {
        if (!rig.device->sendSynchronousCommand(rig.request, reply, devio::NoCache)) {
            state.SkipWithError("command failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    counts.record(state);
}

void BM_SendSynchronousCommand(benchmark::State& state)
{
    Rig rig;
    sendRequests(state, rig);
}
BENCHMARK(BM_SendSynchronousCommand)->UseRealTime()->Repetitions(5);

// The same with the trace file switched off for the run (the console
// outputs stay as the settings have them).
void BM_SendSynchronousCommandTraceFileOff(benchmark::State& state)
{
    Rig rig;
    const std::uint32_t outputs = devio::gTracingOutput.fetch_and(~std::uint32_t{devio::TraceToFile});
    sendRequests(state, rig);
    devio::gTracingOutput.store(outputs);
}
BENCHMARK(BM_SendSynchronousCommandTraceFileOff)->UseRealTime()->Repetitions(5);

// One system call that does no work: what each of the request's own costs here.
void BM_SystemCall(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(::syscall(SYS_getppid));
}
BENCHMARK(BM_SystemCall)->Repetitions(5);

// The baseline: write the same report and wait for the reply on a condition variable.
struct Waiter : devio::Subscriber<devio::IHardwareDevice::Read> {
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    void onRead(Bytes, bool, unsigned, unsigned) override
    {
        {
            std::lock_guard<std::mutex> g(m);
            got = true;
        }
        cv.notify_one();
    }
};

void BM_BareTransport(benchmark::State& state)
{
    Rig rig;
    rig.device->uninitDevice();  // the device no longer reads the transport
    rig.hw->open();
    Waiter waiter;
    waiter.subscribe(rig.hw, devio::DeliveryImmediate);
    const bench::CountScope counts;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(waiter.m);
            waiter.got = false;
        }
        rig.hw->write(rig.request, true);
        std::unique_lock<std::mutex> g(waiter.m);
        waiter.cv.wait_until(g, std::chrono::steady_clock::now() + std::chrono::seconds(3), [&] { return waiter.got; });
    }
    counts.record(state);
    waiter.unsubscribe(rig.hw);
}
BENCHMARK(BM_BareTransport)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    bench::PrintComparison(reporter, "device round trip against the bare transport", "BM_SendSynchronousCommand",
                           "BM_BareTransport");
    bench::PrintComparison(reporter, "the same, trace file off", "BM_SendSynchronousCommandTraceFileOff",
                           "BM_BareTransport");
    if (const double call = reporter.nanoseconds("BM_SystemCall"); call > 0)
        std::printf("one system call: %.0f ns (a request makes 4 more than the bare transport)\n", call);
    return 0;
}
