// The 2048-line test image written by the HID and the Mintra Brassel engines
// into the simulated bootloader (bootloader information, erase, every line,
// closing): at 1 ms reply latency, the elapsed time against the time the
// replies alone take (replies × 1 ms); at zero latency, the time per command.
// The baseline is the bare HID stand-in: as many write-and-wait round trips
// (IOHIDDeviceSetReport, the reply taken on a run-loop thread) at the same latency.
//
// Aim: each engine takes what its bare round trips take in the same run (a
// ratio of about 1); both ratios, to replies x 1 ms and to the bare round
// trips, are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "../common/StandIn.h"
#include "../common/Summary.h"
#include "CDFUBlockHid.h"
#include "CDFUPureHid.h"
#include "CHidDevice.h"
#include "DFUSettings.h"
#include "HIDTypes.h"
#include "IEnumerator.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/receiver/ReceiverBootloader.h"

namespace {

constexpr uint16_t kBootloaderPid = 0x5D07;

std::vector<uint8_t> ReadImage(const char* name)
{
    std::ifstream in(std::string(RECEIVER_IMAGE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The one bootloader device, as the enumerator and the update worker would hold it.
class Host : public IEnumerator, public IDFUEngineHost {
public:
    void Signal(DJ_EVENTTYPE, uint64_t, uint64_t) override {}
    int AddDevice(CDevice* device, uint8_t) override
    {
        device->SetHandle(1);
        device_ = device;
        return 1;
    }
    CDevice* GetDevice(uint64_t handle) override
    {
        return handle == 1 && device_ && device_->Lock() ? device_ : nullptr;
    }
    void ReleaseDevice(CDevice* device) override { device->Unlock(); }
    uint64_t FindDevice(uint64_t, uint64_t) override { return 0; }
    int RemoveDevice(uint64_t) override { return 0; }
    void AddPendingDevices(uint32_t) override {}
    void CompleteDeviceArrival() override {}
    uint32_t GetActivityInterval() override { return 0; }
    bool IsStarted() override { return true; }
    bool GetDeviceInfo(uint64_t, _DJ_DEVICEINFO*) override { return false; }
    uint32_t CheckOnEvents(uint32_t, std::initializer_list<uint32_t>) override { return kTimedOut; }
    uint64_t GetBootloaderHandle() override { return 1; }

private:
    CDevice* device_ = nullptr;
};

// A bootloader node at a latency, and the device reference the library gets for it.
struct Rig : bench::StandInNode {
    Rig(sim::ReceiverBootloader::Protocol protocol, std::chrono::milliseconds latency)
        : Rig(MakeModel(protocol), latency)
    {}
    Rig(std::shared_ptr<sim::ReceiverBootloader> bootloader, std::chrono::milliseconds latency)
        : StandInNode(sim::ReceiverBootloader::spec(kBootloaderPid), bootloader, latency), model(bootloader)
    {}
    static std::shared_ptr<sim::ReceiverBootloader> MakeModel(sim::ReceiverBootloader::Protocol protocol)
    {
        sim::ReceiverBootloader::Options options;
        options.protocol = protocol;
        return std::make_shared<sim::ReceiverBootloader>(options);
    }
    std::shared_ptr<sim::ReceiverBootloader> model;
};

// Erase and image, again and again, with one engine over one bootloader device.
template <typename Engine>
void BM_Image(benchmark::State& state)
{
    const auto latency = std::chrono::milliseconds(state.range(0));
    const auto protocol = std::is_same_v<Engine, CDFUPureHid> ? sim::ReceiverBootloader::Protocol::Hid
                                                              : sim::ReceiverBootloader::Protocol::Block;
    GetDFUSettings().commandTimeoutMs = 3000;
    GetDFUSettings().blockEraseTimeoutMs = 3000;
    GetDFUSettings().pageEraseTimeoutMs = 3000;
    GetDFUSettings().openBlockTimeoutMs = 3000;
    GetDFUSettings().closeTimeoutMs = 3000;
    GetDFUSettings().heldLineTimeoutMs = 3000;
    GetDFUSettings().firstByteTimeoutMs = 3000;
    Rig rig(protocol, latency);
    Host host;
    auto* bootloader = new CHidDevice(&host);
    host.AddDevice(bootloader, kReceiverIndex);
    HID_DeviceInfo info;
    std::vector<HID_CollectionInfo> collections;
    HIDReadDevice(rig.device, info, collections);
    bootloader->Init(rig.device, &info, &collections.front(), 0xFF);
    if (!bootloader->Start()) {
        state.SkipWithError("the bootloader did not start");
        delete bootloader;
        return;
    }
    const std::vector<uint8_t> image = ReadImage("image.hex");
    SFirmware firmware;
    firmware.size = uint32_t(image.size());
    firmware.data = std::make_unique<uint8_t[]>(image.size());
    std::memcpy(firmware.data.get(), image.data(), image.size());

    size_t replies = 0;
    for (auto _ : state) {
        Engine engine(0, &host);
        engine.parentHandle = engine.targetHandle = 1;
        rig.model->clearRecord();
        auto parsed = std::make_shared<ReceiverImage>();
        parsed->firmware = firmware;
        if (ParseReceiverImage(*parsed, engine.LineRules()) != DJ_SUCCESS || engine.SetImage(parsed) != DJ_SUCCESS ||
            engine.InitializeDFU() != DJ_SUCCESS || engine.ExecuteDFU() != DJ_SUCCESS) {
            state.SkipWithError("update failed");
            break;
        }
        replies += rig.model->commands().size();
    }
    const double perImage = double(replies) / double(state.iterations());
    state.counters["replies"] = perImage;
    state.counters["us_per_command"] =
        benchmark::Counter(double(replies), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bootloader->Stop();
    delete bootloader;
}

// The baseline: as many bare write-and-wait round trips over the HID stand-in.
void BM_Bare(benchmark::State& state)
{
    const auto latency = std::chrono::milliseconds(state.range(0));
    const int64_t roundTrips = state.range(1);
    Rig rig(sim::ReceiverBootloader::Protocol::Hid, latency);
    bench::BareRoundTrip bare(rig.device);
    const uint8_t command[32] = {0x20, 0x01, 0x00, 16};
    bench::RunBareRoundTrips(state, bare, command, sizeof command, roundTrips);
}

// Round trips of the HID engine's image: information, 32 erase pages, 2048 lines.
constexpr int kHidReplies = 1 + 32 + 2048;

BENCHMARK(BM_Image<CDFUPureHid>)
    ->Name("BM_HidImage")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Image<CDFUMintraBrassel>)
    ->Name("BM_MintraImage")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Bare)
    ->Args({1, kHidReplies})
    ->Args({0, kHidReplies})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    // At 1 ms: the elapsed time over the time its replies alone take.
    for (const char* name : {"BM_HidImage/1", "BM_MintraImage/1"})
        bench::PrintAgainstReplies(name, reporter.nanoseconds(name), reporter.counter(name, "replies"), "replies");
    bench::PrintAgainstReplies("bare stand-in at 1 ms",
                               reporter.nanoseconds("BM_Bare/1/" + std::to_string(kHidReplies)), kHidReplies,
                               "round trips");
    // At 1 ms: against the bare round trips of the same run, reply for reply.
    const double bare = reporter.nanoseconds("BM_Bare/1/" + std::to_string(kHidReplies)) / kHidReplies;
    for (const char* name : {"BM_HidImage/1", "BM_MintraImage/1"}) {
        const double replies = reporter.counter(name, "replies");
        if (bare > 0 && replies > 0 && reporter.nanoseconds(name) > 0)
            std::printf("%s: against the bare round trips (per reply) %.3f\n", name,
                        reporter.nanoseconds(name) / replies / bare);
    }
    for (const char* name : {"BM_HidImage/0", "BM_MintraImage/0"})
        std::printf("%s: %.1f us per command\n", name, reporter.counter(name, "us_per_command") * 1e6);
    std::printf("bare stand-in at zero latency: %.1f us per round trip\n",
                reporter.counter("BM_Bare/0/" + std::to_string(kHidReplies), "us_per_command") * 1e6);
    return 0;
}
