// An image through the update controller (state 4 until the image is
// complete: each packet sent when the mouse's status for the previous one
// comes through the run-loop queue, with its packet timer and the progress
// bar) next to the bare packet loop of the firmware transfer feature (start,
// then each packet as soon as the previous one was answered), on the same
// simulated bootloader over the HID bus, traces off.
//
// The two halves run in turns, controller then bare loop, five times, so that
// a change of the machine's load falls on both: the ratio printed is the
// median of the five pairs' ratios, beside each half's median time, CPU time
// (process, every thread) and wake-ups per packet.
//
// BENCH_IMAGE_KIB (16, 64 or 256; 64 by default) sets the image's size and
// BENCH_LATENCY_MS (1 by default) the bootloader's reply latency: at zero
// latency, the cost per packet at three sizes shows whether it grows with
// the image.
//
// Aim: at 1 ms, the controller takes what the bare loop takes (a ratio of
// about 1) and as much as replies x latency; at zero latency,
// a cost per packet that does not grow with the image's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../common/Counters.h"
#include "../common/Halves.h"
#include "../common/Summary.h"
#include "AppDelegate.h"
#include "CDevio.h"
#include "Feature00d0DFU.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"
#include "ReceiverDFU.h"
#include "XLogSettings.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"
#include "sim/firmware/TestFirmware.h"
#include "sim/world/UpdaterWorld.h"

namespace {

constexpr std::size_t kPacket = 16;
constexpr int kRounds = 5;

std::size_t imageSize()
{
    const char* kib = getenv("BENCH_IMAGE_KIB");
    const long value = kib ? std::strtol(kib, nullptr, 10) : 64;
    return static_cast<std::size_t>(value > 0 ? value : 64) * 1024;
}

int latencyMs()
{
    const char* ms = getenv("BENCH_LATENCY_MS");
    return ms ? static_cast<int>(std::strtol(ms, nullptr, 10)) : 1;
}

// No receiver library: the controller only sends the mouse's image here.
class NoReceivers : public cReceiverDFU {
public:
    bool Initialize(DJ_CALLBACK, void*) override { return true; }
    void Deinitialize() override {}
    bool getDeviceInfo(std::uint64_t, _DJ_DEVICEINFO&) override { return false; }
};

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool runUntil(const std::function<bool()>& done, double seconds)
{
    const CFAbsoluteTime end = CFAbsoluteTimeGetCurrent() + seconds;
    while (!done()) {
        if (CFAbsoluteTimeGetCurrent() > end)
            return false;
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
    }
    return true;
}

// The world with the mouse in its bootloader, held by a started controller.
struct Rig {
    Rig()
    {
        folder = std::filesystem::temp_directory_path() / ("q620-bench-" + std::to_string(::getpid()));
        image = sim::firmware::makeTestImage(1, 0x0105, 0x0023, imageSize() - sim::firmware::kHeaderSize, 7);
        writeFile((folder / "firmware/MPM01_B0023.dfu").string(), image);
        writeFile((folder / "firmware/RQI0104_B0019_gaming_cc2543.dfu").string(),
                  sim::firmware::makeTestImage(2, 0x0104, 0x0019, kPacket, 8));
        platform::bundle::SetMainBundle(folder.string(), "com.korvaine.q620-updater.bench");
        platform::defaults::UseMemory();

        sim::UpdaterWorld::Options o;
        o.mouseLatency = sim::Millis(latencyMs());
        o.receiverPlugged = false;
        world = std::make_unique<sim::UpdaterWorld>(o);
        world->mouse->enterBootloader();
        world->mouse->waitForMode(sim::SimMouse::Mode::Bootloader);

        AppDelegate::controllerFactory() = [](std::weak_ptr<AppDelegate> owner) {
            CQ620DFUDlg::Settings settings;
            settings.acceptTestFirmware = true;
            return std::make_unique<CQ620DFUDlg>(std::move(owner), settings, std::make_unique<NoReceivers>());
        };
        nib = platform::appkit::LoadInterface(&LoadMainWindow);
        delegate = std::dynamic_pointer_cast<AppDelegate>(nib.objects.at(0));
        ready = delegate && delegate->dfu &&
                runUntil([&] { return dlg().view().mouseInBootloader && dlg().view().device; }, 5);
        if (ready) {
            // Only the main image is sent: the radio image is left empty, so
            // the controller stops in state 5 with nothing to send.
            auto& radio = *dlg().view().writers[DFU_FILE_RADIO];
            dlg().view().totalPackets -= radio.packets;
            radio = DFUWriter{};
        }
    }
    ~Rig()
    {
        AppDelegate::controllerFactory() = nullptr;
        delegate.reset();
        nib.objects.clear();
        platform::RunLoopRunUntilIdle();
        devio::cdevio.shutdown();
        world.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    CQ620DFUDlg& dlg() { return *delegate->dfu; }

    std::filesystem::path folder;
    std::vector<std::uint8_t> image;
    std::unique_ptr<sim::UpdaterWorld> world;
    platform::appkit::Nib nib;
    std::shared_ptr<AppDelegate> delegate;
    bool ready = false;
};

// Made on first use, gone before the program ends.
std::unique_ptr<Rig> g_rig;
Rig& rig()
{
    if (!g_rig)
        g_rig = std::make_unique<Rig>();
    return *g_rig;
}

// One image through the controller; false when it was not sent.
bool controllerRun(Rig& r)
{
    r.dlg().SwitchToState(DFU_STATE_SEND_MAIN_IMAGE);
    return runUntil([&] { return r.dlg().view().state == DFU_STATE_SEND_RADIO_IMAGE; }, 120);
}

// The same packets by the bare loop; false when one failed.
bool bareRun(Rig& r, const std::shared_ptr<devio::IFeature00d0DFU>& dfu)
{
    const auto& image = r.image;
    devio::DfuStatus status = 0;
    bool ok = dfu->DfuStart(std::vector<devio::Byte>(image.begin(), image.begin() + kPacket), status, nullptr);
    for (std::size_t offset = kPacket; ok && offset + kPacket <= image.size(); offset += kPacket) {
        const unsigned packet = static_cast<unsigned>(offset / kPacket);
        ok = dfu->DFUSendPacket(packet - 1,
                                std::vector<devio::Byte>(image.begin() + offset, image.begin() + offset + kPacket));
    }
    return ok;
}

using bench::Half;
using bench::Median;
using bench::Timed;

void BM_ControllerAndBareInTurns(benchmark::State& state)
{
    Rig& r = rig();
    const auto dfu = r.ready ? r.dlg().view().device->feature<devio::IFeature00d0DFU>() : nullptr;
    if (!dfu) {
        state.SkipWithError("the controller did not hold the bootloader");
        return;
    }
    auto& listener = static_cast<devio::Subscriber<devio::IFeature00d0DFU::Report>&>(r.dlg());
    Half controller, bare;
    std::vector<double> ratios;
    for (auto _ : state) {
        if (!Timed(controller, [&] { return controllerRun(r); })) {
            state.SkipWithError("the image was not sent");
            break;
        }
        // The controller hears of none of the bare loop's statuses.
        const bool listening = r.dlg().view().dfuFeature != nullptr;
        if (listening)
            listener.unsubscribe(dfu);
        const bool ok = Timed(bare, [&] { return bareRun(r, dfu); });
        if (listening)
            listener.subscribe(dfu, devio::DeliveryQueued, "");
        if (!ok) {
            state.SkipWithError("a packet failed");
            break;
        }
        ratios.push_back(controller.seconds.back() / bare.seconds.back());
    }
    const double packets = static_cast<double>(r.image.size() / kPacket);
    state.counters["packets"] = packets;
    state.counters["ctl_ms"] = Median(controller.seconds) * 1e3;
    state.counters["bare_ms"] = Median(bare.seconds) * 1e3;
    state.counters["ratio"] = Median(ratios);
    state.counters["ctl_us_per_packet"] = Median(controller.seconds) * 1e6 / packets;
    state.counters["bare_us_per_packet"] = Median(bare.seconds) * 1e6 / packets;
    state.counters["ctl_cpu_us_per_packet"] = Median(controller.cpu) * 1e6 / packets;
    state.counters["bare_cpu_us_per_packet"] = Median(bare.cpu) * 1e6 / packets;
    state.counters["ctl_wakeups_per_packet"] = Median(controller.wakeUps) / packets;
    state.counters["bare_wakeups_per_packet"] = Median(bare.wakeUps) / packets;
    // The least of the runs: what a change of the machine's load inflates least.
    state.counters["ctl_min_us_per_packet"] = bench::Least(controller.seconds) * 1e6 / packets;
    state.counters["ctl_min_cpu_us_per_packet"] = bench::Least(controller.cpu) * 1e6 / packets;
    state.counters["bare_min_us_per_packet"] = bench::Least(bare.seconds) * 1e6 / packets;
    state.counters["bare_min_cpu_us_per_packet"] = bench::Least(bare.cpu) * 1e6 / packets;
}
BENCHMARK(BM_ControllerAndBareInTurns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kRounds);

}  // namespace

int main(int argc, char** argv)
{
    if (!getenv("DEVIO_XLOG_OUTPUT"))
        devio::SetTraceOutput(0);
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    const char* name = "BM_ControllerAndBareInTurns";
    if (reporter.find(name)) {
        const auto c = [&](const char* counter) { return reporter.counter(name, counter); };
        std::printf("%zu KiB image (%.0f packets), %d ms latency, %d runs in turns:\n", imageSize() / 1024,
                    c("packets"), latencyMs(), kRounds);
        std::printf("  controller %.0f ms (%.1f us, CPU %.1f us, %.2f wake-ups per packet)\n", c("ctl_ms"),
                    c("ctl_us_per_packet"), c("ctl_cpu_us_per_packet"), c("ctl_wakeups_per_packet"));
        std::printf("  bare loop  %.0f ms (%.1f us, CPU %.1f us, %.2f wake-ups per packet)\n", c("bare_ms"),
                    c("bare_us_per_packet"), c("bare_cpu_us_per_packet"), c("bare_wakeups_per_packet"));
        std::printf(
            "  least of the runs per packet: controller %.1f us (CPU %.1f us), bare loop %.1f us (CPU %.1f us)\n",
            c("ctl_min_us_per_packet"), c("ctl_min_cpu_us_per_packet"), c("bare_min_us_per_packet"),
            c("bare_min_cpu_us_per_packet"));
        std::printf("  ratio (median of the pairs) %.3f", c("ratio"));
        if (latencyMs() > 0)
            std::printf(", controller / (packets x %d ms) = %.3f", latencyMs(),
                        c("ctl_ms") / (c("packets") * latencyMs()));
        std::printf("\n");
    }
    g_rig.reset();
    return 0;
}
