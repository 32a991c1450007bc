// One request/reply round trip through the HID device transport
// (MacOSDevice::write, the reply as its Read event on the input thread) next to
// the same bytes over a bare session (write, input handler), twice: over the
// simulated HID stack, and over a hidraw session whose node is one end of a
// sequenced-packet socket pair (a device thread answers at the other end).
// Zero latency, traces off.
//
// Wake-ups are voluntary context switches per round trip, counted twice:
// - "wake-ups": the whole process, every thread (the device's too).
// - "host threads" / "device threads": the same split by thread. The device
//   threads are the simulator's (its thread per device) and the socket pair's
//   answering thread; they stand for the device and the kernel, which on a
//   real machine wake no thread of the process. The host threads are the rest:
//   the requester, the device's input thread, a session's reader thread.
// Over the simulated stack the device's thread calls the session's input
// handler, which posts the report to the device's run loop: the input thread
// wakes, then the requester. Over hidraw the input thread reads the node
// itself (the session's reader thread stops while the device is scheduled):
// the same two host wake-ups, where the reader's hand-off made three. The
// socket pair stands in for a hidraw node, which needs the kernel or
// umockdev's mocked /dev (the umockdev suite tests the real node's path).
//
// Each case runs five times, the repetitions of all four interleaved in a
// random order; the medians are compared.
//
// Aim: at most 2 thread wake-ups per round trip and at most 2 x the bare
// session's CPU time per round trip (process CPU, every thread); the wall-time
// ratio is printed beside them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "../common/Counters.h"
#include "../common/Summary.h"
#include "MacOS/MacOSDevice.h"
#include "XLogSettings.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "platform/hid/linux/HidrawBackend.h"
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

// The simulated HID stack with one simulated mouse.
struct SimWorld {
    SimWorld()
    {
        backend = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(backend);
        node = backend->plug(sim::hid::SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"),
                             std::make_shared<sim::CoreDevice>());
    }
    ~SimWorld()
    {
        backend->unplug(node);
        platform::hid::SetBackend(nullptr);
    }
    std::unique_ptr<platform::hid::IBackendSession> open(platform::hid::InputHandler onInput, int& error)
    {
        return backend->open(
            node, std::move(onInput), [] {}, error);
    }
    std::shared_ptr<sim::hid::SimHidBackend> backend;
    uint64_t node = 0;
};

// The mouse's node (the simulated one's properties) as a hidraw session over
// one end of a sequenced-packet socket pair (each session on a duplicate of
// it). A thread named as the simulator's device threads serves the other end
// (it stands for the device and the kernel) and answers each report with the
// ping's reply.
class SocketNode final : public platform::hid::IBackend {
public:
    explicit SocketNode(platform::hid::DeviceNode node) : node_(std::move(node))
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        host_ = ends[0];
        device_ = ends[1];
        thread_ = std::thread([this] { serve(); });
        ::pthread_setname_np(thread_.native_handle(), sim::hid::kDeviceThreadName);
    }
    ~SocketNode() override
    {
        if (host_ >= 0)
            ::close(host_);  // the device's thread ends once no session has the host's end
        if (thread_.joinable())
            thread_.join();
        if (device_ >= 0)
            ::close(device_);
    }
    std::vector<platform::hid::DeviceNode> enumerate() override { return {node_}; }
    uint64_t subscribe(platform::hid::HotplugListener) override { return 1; }
    void unsubscribe(uint64_t) override {}
    std::unique_ptr<platform::hid::IBackendSession> open(uint64_t, platform::hid::InputHandler onInput,
                                                         platform::hid::RemovalHandler onRemoved, int& error) override
    {
        const int end = host_ < 0 ? -1 : ::fcntl(host_, F_DUPFD_CLOEXEC, 0);
        if (end < 0) {
            error = host_ < 0 ? ENODEV : errno;
            return nullptr;
        }
        return platform::hid::OpenHidrawSession(end, std::move(onInput), std::move(onRemoved), error);
    }

private:
    void serve()
    {
        const Bytes reply = {0x10, 0xFF, 0x00, 0x1A, 0x04, 0x00, 0x5A};
        uint8_t request[64];
        while (::read(device_, request, sizeof request) > 0)
            if (::write(device_, reply.data(), reply.size()) < 0)
                break;
    }

    platform::hid::DeviceNode node_;
    int host_ = -1;
    int device_ = -1;
    std::thread thread_;
};

struct SocketWorld {
    SocketWorld()
    {
        {
            SimWorld sim;
            backend = std::make_shared<SocketNode>(*sim.backend->node(sim.node));
        }
        platform::hid::SetBackend(backend);
    }
    ~SocketWorld() { platform::hid::SetBackend(nullptr); }
    std::unique_ptr<platform::hid::IBackendSession> open(platform::hid::InputHandler onInput, int& error)
    {
        return backend->open(
            1, std::move(onInput), [] {}, error);
    }
    std::shared_ptr<SocketNode> backend;
};

struct Reader : devio::Subscriber<devio::IHardwareDevice::Read> {
    Signal signal;
    void onRead(Bytes, bool, unsigned, unsigned) override { signal.set(); }
};

template <typename World>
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
    const bench::CountScope counts(sim::hid::kDeviceThreadName);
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

template <typename World>
void BM_BareSession(benchmark::State& state)
{
    World world;
    Signal signal;
    int error = 0;
    auto session = world.open([&](const uint8_t*, size_t) { signal.set(); }, error);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    const bench::CountScope counts(sim::hid::kDeviceThreadName);
    for (auto _ : state) {
        if (session->write(kPing.data(), kPing.size()) != 0 || !signal.wait()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    counts.record(state);
    session.reset();
}

BENCHMARK(BM_MacOSDeviceRoundTrip<SimWorld>)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareSession<SimWorld>)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MacOSDeviceRoundTrip<SocketWorld>)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareSession<SocketWorld>)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    // Traces off unless asked for (the logger has read its settings already:
    // the feature files trace from their static initialisers).
    if (!getenv("DEVIO_XLOG_OUTPUT"))
        devio::SetTraceOutput(0);
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    bench::PrintComparison(reporter, "transport round trip against the bare session",
                           "BM_MacOSDeviceRoundTrip<SimWorld>", "BM_BareSession<SimWorld>");
    bench::PrintComparison(reporter, "over a hidraw session on a socket pair, transport against its bare session",
                           "BM_MacOSDeviceRoundTrip<SocketWorld>", "BM_BareSession<SocketWorld>");
    return 0;
}
