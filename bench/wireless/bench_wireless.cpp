// A device paired behind the receiver updated through it, the way a client
// asks for it: DJ_ForceDFU of a 30,000-byte image (2000 packages) to the
// simulated mouse behind the simulated receiver, from the call to the final
// DFU STATUS CHANGED. At 1 ms reply latency: the elapsed time against the
// time the packages' replies alone take (packages × 1 ms). The baseline is
// the bare HID stand-in: as many write-and-wait round trips
// (IOHIDDeviceSetReport, the reply taken on a run-loop thread) to a simulated
// receiver at the same latency.
//
// Aim: the update takes what its bare round trips take in the same run (a
// ratio of about 1); both ratios, to packages x 1 ms and to the bare round
// trips, are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/StandIn.h"
#include "../common/Summary.h"
#include "CDFU.h"
#include "CEnumerator.h"
#include "DFUSettings.h"
#include "DFUWorker.h"
#include "DIDID.h"
#include "DJSettings.h"
#include "Singleton.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "sim/features/BatteryFeatures.h"
#include "sim/features/BootloaderControlFeatures.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/models/CoreFeatures.h"
#include "sim/receiver/DeviceUpdate.h"
#include "sim/receiver/ReceiverModel.h"

namespace {

constexpr size_t kImageBytes = 30000;
constexpr size_t kPackages = kImageBytes / 15;
constexpr uint32_t kReceiverPid = 0x5B07;

// A folder of the run's own for the library's logs and the image.
struct Scratch {
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_wireless_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
        if (const char* home = std::getenv("HOME"))
            oldHome = home;
        ::setenv("HOME", path.c_str(), 1);
    }
    ~Scratch()
    {
        ::setenv("HOME", oldHome.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
    std::string oldHome;
};

// The final status of each update, as the client's callback sees it.
struct Client {
    static uint32_t Callback(void* context, uint64_t handle, DJ_EVENTTYPE event, uint64_t parameter)
    {
        auto* self = static_cast<Client*>(context);
        if (event == DJ_EVENT_DFU_STATUS_CHANGED && parameter != DJ_DFU_INITIATED) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->handle = handle;
            self->status = parameter;
            self->changed.notify_all();
        }
        return 1;
    }
    // The final status (0 when none came within 60 s).
    uint64_t Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return status != 0; });
        const uint64_t s = status;
        status = 0;
        return s;
    }

    std::mutex mutex;
    std::condition_variable changed;
    uint64_t handle = 0;
    uint64_t status = 0;
};

// The library over the receiver with the mouse paired at index 1.
struct World {
    explicit World(std::chrono::milliseconds latency)
    {
        GetDJSettings().enumerationWaitMs = 3000;
        DFUSettings& s = GetDFUSettings();
        s.DefaultPingDelayInMS = 1;
        backend = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(backend);
        SetDFUWorker(nullptr);  // DJ_Initialize makes the real one

        sim::ReceiverModel::Options receiverOptions;
        receiverOptions.firmware.major = 0x39;
        receiver = std::make_shared<sim::ReceiverModel>(receiverOptions);
        mouse = std::make_shared<sim::CoreDevice>(true);
        mouse->addFeature(std::make_shared<sim::BatteryLevelStatusFeature>());
        mouse->addFeature(std::make_shared<sim::BootloaderControlFeature>(0x00C0));
        sim::DeviceUpdate::Options updateOptions;
        updateOptions.dropAfter = updateOptions.upAfter = updateOptions.backAfter = std::chrono::milliseconds(1);
        update = std::make_shared<sim::DeviceUpdate>(updateOptions);
        sim::PairedDevice paired = sim::PairedDevice::hidpp20Device(mouse);
        paired.update = update;
        receiver->pair(1, paired);
        node = backend->plug(sim::ReceiverModel::spec(kReceiverPid), receiver);
        sim::hid::TransportFaults faults;
        faults.latency = latency;
        backend->setFaults(node, faults);

        image.resize(kImageBytes);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = uint8_t(1 + (i * 131) % 0xFE);
        update->setExpected(image);
        imagePath = (scratch.path / "image.bin").string();
        std::ofstream(imagePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));

        started = DJ_Initialize(&Client::Callback, &client, "") == DJ_SUCCESS;
        device = Singleton<CEnumerator>::Instance().FindDevice(FindReceiver(), 1);
    }
    ~World()
    {
        DJ_Deinitialize();
        backend->unplug(node);
        platform::hid::SetBackend(nullptr);
        GetDFUSettings() = DFUSettings{};
    }

    uint64_t FindReceiver()
    {
        std::vector<uint64_t> handles;
        Singleton<CEnumerator>::Instance().GetAllDeviceHandles(handles);
        for (uint64_t h : handles) {
            _DJ_DEVICEINFO info;
            if (DJ_GetDeviceInfo(h, &info) == DJ_SUCCESS && info.DevType == DJ_DEVICETYPE_RECEIVER)
                return h;
        }
        return 0;
    }
    // The mouse is back in application mode, linked, after the last update's
    // reset, and the worker is idle.
    bool DeviceBack()
    {
        for (int i = 0; i < 3000; ++i) {
            const auto slot = receiver->slot(1);
            _DJ_DEVICEINFO info;
            if (slot && slot->linked && !slot->inUpdateMode && DJ_GetDeviceInfo(device, &info) == DJ_SUCCESS &&
                info.RadioStatus == 0 && !GetDFUWorker().IsBusy())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    Scratch scratch;
    Client client;
    std::shared_ptr<sim::hid::SimHidBackend> backend;
    std::shared_ptr<sim::ReceiverModel> receiver;
    std::shared_ptr<sim::CoreDevice> mouse;
    std::shared_ptr<sim::DeviceUpdate> update;
    uint64_t node = 0;
    std::vector<uint8_t> image;
    std::string imagePath;
    bool started = false;
    uint64_t device = 0;
};

void BM_ForceDFU(benchmark::State& state)
{
    World world(std::chrono::milliseconds(state.range(0)));
    if (!world.started || world.device == 0) {
        state.SkipWithError("the library did not find the mouse");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!world.DeviceBack()) {
            state.SkipWithError("the mouse did not come back");
            break;
        }
        world.update->clearRecord();
        state.ResumeTiming();
        const DJ_STATUS asked = DJ_ForceDFU(world.device, 1, 0, world.imagePath.c_str(), 0, nullptr);
        const uint64_t status = asked == DJ_SUCCESS ? world.client.Wait() : 0;
        if (status != DJ_DFU_SUCCEEDED) {
            std::fprintf(stderr, "DJ_ForceDFU: %d, final status %llu\n", int(asked), (unsigned long long)status);
            state.SkipWithError("update failed");
            break;
        }
    }
    state.counters["packages"] = double(kPackages);
    state.counters["us_per_package"] = benchmark::Counter(double(kPackages) * double(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The baseline: as many bare write-and-wait round trips over the HID stand-in.
void BM_Bare(benchmark::State& state)
{
    const auto latency = std::chrono::milliseconds(state.range(0));
    bench::StandInNode node(sim::ReceiverModel::spec(kReceiverPid), std::make_shared<sim::ReceiverModel>(), latency);
    bench::BareRoundTrip bare(node.device);
    const uint8_t request[7] = {0x10, 0xFF, 0x81, 0x02, 0, 0, 0};  // a register read of the receiver
    bench::RunBareRoundTrips(state, bare, request, sizeof request, int64_t(kPackages));
}

BENCHMARK(BM_ForceDFU)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Bare)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    const double ns = reporter.nanoseconds("BM_ForceDFU/1");
    const double bare = reporter.nanoseconds("BM_Bare/1");
    bench::PrintAgainstReplies("DJ_ForceDFU at 1 ms", ns, double(kPackages), "packages");
    bench::PrintAgainstReplies("bare stand-in at 1 ms", bare, double(kPackages), "round trips");
    if (ns > 0 && bare > 0)
        std::printf("DJ_ForceDFU / bare round trips at 1 ms = %.3f\n", ns / bare);
    std::printf("at zero latency: %.1f us per package, bare %.1f us per round trip\n",
                reporter.counter("BM_ForceDFU/0", "us_per_package") * 1e6,
                reporter.counter("BM_Bare/0", "us_per_command") * 1e6);
    return 0;
}
