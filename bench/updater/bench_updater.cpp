// A 64 KiB image through the update controller (state 4 until the image is
// complete: each packet sent when the mouse's status for the previous one
// comes through the run-loop queue, with its packet timer and the progress
// bar) next to the bare packet loop of the firmware transfer feature (start,
// then each packet as soon as the previous one was answered), on the same
// simulated bootloader over the HID bus, 1 ms latency, traces off.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

constexpr std::size_t kImageSize = 64 * 1024;
constexpr std::size_t kPacket = 16;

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
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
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
        image = sim::firmware::makeTestImage(1, 0x0105, 0x0023, kImageSize - sim::firmware::kHeaderSize, 7);
        writeFile((folder / "firmware/MPM01_B0023.dfu").string(), image);
        writeFile((folder / "firmware/RQI0104_B0019_gaming_cc2543.dfu").string(),
                  sim::firmware::makeTestImage(2, 0x0104, 0x0019, kPacket, 8));
        platform::bundle::SetMainBundle(folder.string(), "com.korvaine.q620-updater.bench");
        platform::defaults::UseMemory();

        sim::UpdaterWorld::Options o;
        o.mouseLatency = sim::Millis(1);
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
        ready = delegate && delegate->dfu && runUntil([&] { return dlg().mouseInBootloader && dlg().device; }, 5);
        if (ready) {
            // Only the main image is sent: the radio image is left empty, so
            // the controller stops in state 5 with nothing to send.
            auto& radio = *dlg().writers[DFU_FILE_RADIO];
            dlg().totalPackets -= radio.packets;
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

void BM_Controller(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("the controller did not hold the bootloader");
        return;
    }
    for (auto _ : state) {
        r.dlg().SwitchToState(DFU_STATE_SEND_MAIN_IMAGE);
        if (!runUntil([&] { return r.dlg().state == DFU_STATE_SEND_RADIO_IMAGE; }, 60)) {
            state.SkipWithError("the image was not sent");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_Controller)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_BarePacketLoop(benchmark::State& state)
{
    Rig& r = rig();
    const auto dfu = r.ready ? r.dlg().device->feature<devio::IFeature00d0DFU>() : nullptr;
    if (!dfu) {
        state.SkipWithError("no bootloader");
        return;
    }
    // The controller hears of none of these packets' statuses.
    auto& listener = static_cast<devio::Subscriber<devio::IFeature00d0DFU::Report>&>(r.dlg());
    const bool listening = r.dlg().dfuFeature != nullptr;
    if (listening)
        listener.unsubscribe(dfu);
    const auto& image = r.image;
    for (auto _ : state) {
        devio::DfuStatus status = 0;
        bool ok = dfu->DfuStart(std::vector<devio::Byte>(image.begin(), image.begin() + kPacket), status, nullptr);
        for (std::size_t offset = kPacket; ok && offset + kPacket <= image.size(); offset += kPacket) {
            const unsigned packet = static_cast<unsigned>(offset / kPacket);
            ok = dfu->DFUSendPacket(packet - 1, std::vector<devio::Byte>(image.begin() + offset,
                                                                        image.begin() + offset + kPacket));
        }
        if (!ok) {
            state.SkipWithError("a packet failed");
            break;
        }
    }
    if (listening)
        listener.subscribe(dfu, devio::DeliveryQueued, "");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_BarePacketLoop)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    if (!getenv("DEVIO_XLOG_OUTPUT"))
        devio::SetTraceOutput(0);
    const int status = bench::RatioMain(argc, argv, "BM_Controller", "64 KiB through the controller",
                                        "BM_BarePacketLoop", "bare packet loop");
    g_rig.reset();
    return status;
}
