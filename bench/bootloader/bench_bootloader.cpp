// The 2048-line test image written by the HID and the Mintra Brassel engines
// into the simulated bootloader (bootloader information, erase, every line,
// closing): at 1 ms reply latency, the elapsed time against the time the
// replies alone take (replies × 1 ms); at zero latency, the time per command.
//
// The baseline of each engine is the same exchange with nothing around it:
// the very reports that engine sent for the image (recorded once, before the
// runs, from an update into a bootloader of their own), written one after the
// other over the bare HID stand-in (IOHIDDeviceSetReport, the reply taken on
// a run-loop thread and handed over with a condition variable), at the same
// latency. The bootloader does the same work for both (the same erases, and
// writes into erased flash only); the bare loop adds only the write and the
// wait. An engine and its baseline run in turns, each on a bootloader of its
// own made before its run, the first of a turn changing from turn to turn,
// so that a change of the machine's load falls on both: the ratio printed
// is the median of the turns' ratios, beside each half's median time, CPU
// time (process, every thread) and wake-ups per command.
//
// Aim: each engine takes what its bare round trips take in the same run (a
// ratio of about 1); both ratios, to replies x 1 ms and to the bare round
// trips, are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../common/Counters.h"
#include "../common/Halves.h"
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

template <typename Engine>
constexpr sim::ReceiverBootloader::Protocol kProtocol =
    std::is_same_v<Engine, CDFUPureHid> ? sim::ReceiverBootloader::Protocol::Hid
                                        : sim::ReceiverBootloader::Protocol::Block;

// An engine's bootloader device over a rig, as the update worker holds it,
// and the image.
class EngineSetup {
public:
    explicit EngineSetup(Rig& rig) : bootloader_(new CHidDevice(&host_))
    {
        GetDFUSettings().commandTimeoutMs = 3000;
        GetDFUSettings().blockEraseTimeoutMs = 3000;
        GetDFUSettings().pageEraseTimeoutMs = 3000;
        GetDFUSettings().openBlockTimeoutMs = 3000;
        GetDFUSettings().closeTimeoutMs = 3000;
        GetDFUSettings().heldLineTimeoutMs = 3000;
        GetDFUSettings().firstByteTimeoutMs = 3000;
        host_.AddDevice(bootloader_, kReceiverIndex);
        HID_DeviceInfo info;
        std::vector<HID_CollectionInfo> collections;
        HIDReadDevice(rig.device, info, collections);
        bootloader_->Init(rig.device, &info, &collections.front(), 0xFF);
        started_ = bootloader_->Start();
        const std::vector<uint8_t> image = ReadImage("image.hex");
        firmware_.size = uint32_t(image.size());
        firmware_.data = std::make_unique<uint8_t[]>(image.size());
        std::memcpy(firmware_.data.get(), image.data(), image.size());
    }
    ~EngineSetup()
    {
        if (started_)
            bootloader_->Stop();
        delete bootloader_;
    }
    EngineSetup(const EngineSetup&) = delete;
    EngineSetup& operator=(const EngineSetup&) = delete;

    bool started() const { return started_; }
    // One whole update of the image with a new engine.
    template <typename Engine>
    bool Update()
    {
        Engine engine(0, &host_);
        engine.parentHandle = engine.targetHandle = 1;
        // The image parsed by the engine's rules and handed to it, as the
        // update worker does.
        auto parsed = std::make_shared<ReceiverImage>();
        parsed->firmware = firmware_;
        return ParseReceiverImage(*parsed, engine.LineRules()) == DJ_SUCCESS && engine.SetImage(parsed) == DJ_SUCCESS &&
               engine.InitializeDFU() == DJ_SUCCESS && engine.ExecuteDFU() == DJ_SUCCESS;
    }

private:
    Host host_;
    CHidDevice* bootloader_;
    SFirmware firmware_;
    bool started_ = false;
};

// The reports an engine sends for the image, recorded once from an update at
// zero latency into a bootloader of their own (empty when it failed).
template <typename Engine>
const std::vector<sim::Bytes>& EngineReports()
{
    static const std::vector<sim::Bytes> reports = [] {
        Rig rig(kProtocol<Engine>, std::chrono::milliseconds(0));
        EngineSetup setup(rig);
        rig.model->clearRecord();  // what starting the device sent
        if (!setup.started() || !setup.Update<Engine>())
            return std::vector<sim::Bytes>();
        return rig.model->commands();
    }();
    return reports;
}

using bench::Half;
using bench::Median;
using bench::Timed;

// One image with the engine, on a bootloader of its own; the commands it sent.
template <typename Engine>
bool EngineRun(Half& half, std::chrono::milliseconds latency, size_t& commands)
{
    Rig rig(kProtocol<Engine>, latency);
    EngineSetup setup(rig);
    rig.model->clearRecord();
    const bool ok = setup.started() && Timed(half, [&] { return setup.Update<Engine>(); });
    commands = rig.model->commands().size();
    return ok;
}

// The baseline: the engine's reports for the image as bare write-and-wait
// round trips over the HID stand-in, each one answered before the next.
template <typename Engine>
bool BareRun(Half& half, std::chrono::milliseconds latency)
{
    const std::vector<sim::Bytes>& reports = EngineReports<Engine>();
    Rig rig(kProtocol<Engine>, latency);
    bench::BareRoundTrip bare(rig.device);
    return !reports.empty() && Timed(half, [&] {
        for (const sim::Bytes& report : reports)
            if (!bare.Run(report.data(), CFIndex(report.size())))
                return false;
        return true;
    });
}

// The engine and its bare round trips in turns: range(0) is the latency in ms.
template <typename Engine>
void BM_InTurns(benchmark::State& state)
{
    const auto latency = std::chrono::milliseconds(state.range(0));
    Half engine, bare;
    std::vector<double> ratios;
    size_t commands = 0;
    bool engineFirst = true;
    for (auto _ : state) {
        const bool ok = engineFirst ? EngineRun<Engine>(engine, latency, commands) && BareRun<Engine>(bare, latency)
                                    : BareRun<Engine>(bare, latency) && EngineRun<Engine>(engine, latency, commands);
        if (!ok) {
            state.SkipWithError("an update or a bare round trip failed");
            return;
        }
        if (commands != EngineReports<Engine>().size()) {
            state.SkipWithError("the engine sent another number of commands than recorded");
            return;
        }
        engineFirst = !engineFirst;
        ratios.push_back(engine.seconds.back() / bare.seconds.back());
    }
    const double count = double(commands);
    state.counters["commands"] = count;
    state.counters["ratio"] = Median(ratios);
    state.counters["engine_ms"] = Median(engine.seconds) * 1e3;
    state.counters["bare_ms"] = Median(bare.seconds) * 1e3;
    state.counters["engine_us"] = Median(engine.seconds) * 1e6 / count;
    state.counters["bare_us"] = Median(bare.seconds) * 1e6 / count;
    state.counters["engine_cpu_us"] = Median(engine.cpu) * 1e6 / count;
    state.counters["bare_cpu_us"] = Median(bare.cpu) * 1e6 / count;
    state.counters["engine_wakeups"] = Median(engine.wakeUps) / count;
    state.counters["bare_wakeups"] = Median(bare.wakeUps) / count;
}

// At 1 ms an image takes 2 to 3 s: 5 turns; at zero latency 15.
BENCHMARK(BM_InTurns<CDFUPureHid>)->Name("BM_HidInTurns")->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InTurns<CDFUPureHid>)->Name("BM_HidInTurns")->Arg(0)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InTurns<CDFUMintraBrassel>)
    ->Name("BM_MintraInTurns")
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InTurns<CDFUMintraBrassel>)
    ->Name("BM_MintraInTurns")
    ->Arg(0)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The baselines' reports, before any run.
    if (EngineReports<CDFUPureHid>().empty() || EngineReports<CDFUMintraBrassel>().empty())
        std::fprintf(stderr, "an engine's update failed: its turns are not run\n");
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    for (const auto& [name, label] :
         {std::pair{"BM_HidInTurns", "HID engine"}, std::pair{"BM_MintraInTurns", "Mintra Brassel engine"}}) {
        for (const int latency : {1, 0}) {
            const std::string run = std::string(name) + "/" + std::to_string(latency);
            if (!reporter.find(run))
                continue;
            const auto c = [&](const char* counter) { return reporter.counter(run, counter); };
            std::printf("%s at %s, %lld turns with its bare round trips (%.0f commands):\n", label,
                        latency ? "1 ms" : "zero latency", static_cast<long long>(reporter.find(run)->iterations),
                        c("commands"));
            std::printf("  engine %.0f ms (%.1f us, CPU %.1f us, %.2f wake-ups per command)\n", c("engine_ms"),
                        c("engine_us"), c("engine_cpu_us"), c("engine_wakeups"));
            std::printf("  bare   %.0f ms (%.1f us, CPU %.1f us, %.2f wake-ups per round trip)\n", c("bare_ms"),
                        c("bare_us"), c("bare_cpu_us"), c("bare_wakeups"));
            std::printf("  engine / bare (median of the turns) %.3f", c("ratio"));
            if (latency > 0)
                std::printf(", engine / (commands x 1 ms) = %.3f, bare / (round trips x 1 ms) = %.3f",
                            c("engine_ms") / c("commands"), c("bare_ms") / c("commands"));
            std::printf("\n");
        }
    }
    return 0;
}
