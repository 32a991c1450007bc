// One request/reply round trip through the HID device transport
// (MacOSDevice::write, the reply as its Read event on the input thread) next to
// the same bytes over a bare session of the simulated HID stack (write, input
// handler). Zero latency, traces off.
//
// Aim: at most 2 thread wake-ups per round trip and at most 2 x the bare
// session's CPU time per round trip (process CPU, every thread); the wall-time
// ratio is printed beside them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "../common/Counters.h"
#include "../common/Summary.h"
#include "MacOS/MacOSDevice.h"
#include "XLogSettings.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/models/CoreFeatures.h"

namespace {

using Bytes = std::vector<devio::Byte>;

const Bytes kPing = {0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x5A};  // root ping, software ID 10

// Wakes the writer when a reply has come.
struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    void set()
    {
        {
            std::lock_guard<std::mutex> g(m);
            got = true;
        }
        cv.notify_one();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> g(m);
        const bool ok = cv.wait_for(g, std::chrono::seconds(3), [&] { return got; });
        got = false;
        return ok;
    }
};

struct World {
    World()
    {
        backend = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(backend);
        node = backend->plug(sim::hid::SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"),
                             std::make_shared<sim::CoreDevice>());
    }
    ~World()
    {
        backend->unplug(node);
        platform::hid::SetBackend(nullptr);
    }
    std::shared_ptr<sim::hid::SimHidBackend> backend;
    uint64_t node = 0;
};

struct Reader : devio::Subscriber<devio::IHardwareDevice::Read> {
    Signal signal;
    void onRead(Bytes, bool, unsigned, unsigned) override { signal.set(); }
};

void BM_MacOSDeviceRoundTrip(benchmark::State& state)
{
    World world;
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    IOHIDManagerSetDeviceMatching(manager, nullptr);
    CFSetRef set = IOHIDManagerCopyDevices(manager);
    const void* handle = nullptr;
    CFSetGetValues(set, &handle);
    auto device =
        std::make_shared<devio::MacOSDevice>(nullptr, static_cast<IOHIDDeviceRef>(const_cast<void*>(handle)), nullptr);
    CFRelease(set);
    Reader reader;
    reader.subscribe(device, devio::DeliveryImmediate);  // opens the device
    const bench::CountScope counts;
    for (auto _ : state) {
        if (!device->write(kPing, true) || !reader.signal.wait()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    counts.record(state);
    reader.unsubscribe(device);
    device.reset();
    CFRelease(manager);
}
BENCHMARK(BM_MacOSDeviceRoundTrip)->UseRealTime()->Repetitions(5);

void BM_BareSession(benchmark::State& state)
{
    World world;
    Signal signal;
    int error = 0;
    auto session = world.backend->open(
        world.node, [&](const uint8_t*, size_t) { signal.set(); }, [] {}, error);
    const bench::CountScope counts;
    for (auto _ : state) {
        if (session->write(kPing.data(), kPing.size()) != 0 || !signal.wait()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    counts.record(state);
    session.reset();
}
BENCHMARK(BM_BareSession)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    // Traces off unless asked for (the logger has read its settings already:
    // the feature files trace from their static initialisers).
    if (!getenv("DEVIO_XLOG_OUTPUT"))
        devio::SetTraceOutput(0);
    benchmark::Initialize(&argc, argv);
    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bench::PrintComparison(reporter, "transport round trip against the bare session", "BM_MacOSDeviceRoundTrip",
                           "BM_BareSession");
    return 0;
}
