// The signature file of a receiver update: read from disk as the update worker
// reads firmware files (whole, non-empty, within the size cap), then checked
// by every HID engine beside a sound image (which takes it when it holds one
// whole line at least), cut into the lines the bootloader takes (16 bytes
// each from address 0 up to 256, each the file's own bytes at its address),
// and written by the engine's signature write to a simulated bootloader of
// the engine's command set, which must receive exactly those lines, each
// once, every one answered.
//
// The two bootloader devices (one per command set) stay plugged and started
// for the whole process: their start (threads, the version read) costs more
// than an input's writes. What the check depends on is new with every input:
// the simulated bootloader behind the device (its flash, erasures, record) is
// made for the input, and the device object keeps nothing from one command to
// the next once each was answered. So an input that fails here fails again
// alone (fuzz_signature_file <reproducer>).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CDFUPureHid.h"
#include "DFUConfiguration.h"
#include "DFUFactory.h"
#include "DFUSettings.h"
#include "FSRepository.h"
#include "FuzzSupport.h"
#include "ReceiverHost.h"
#include "sim/receiver/ReceiverBootloader.h"

using namespace didid_test;

namespace {

constexpr std::uint32_t kEngines[] = {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL};
// A sound image: two 16-byte lines at 0 and 16, then the end record.
constexpr char kImage[] =
    ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
    ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
    ":00000001FF\r\n";
// A signature line's wait for its answer: the simulated bootloader answers
// every line, so only a lost answer (a fault the check below reports) waits
// this long.
constexpr std::uint32_t kAnsweredMs = 5000;

// The simulated HID stack and a HID manager over it, for the whole run.
HidWorld* world = nullptr;

// The device model of a plugged node that hands every report to the
// simulated bootloader set last.
class ModelSlot : public sim::ReportModel {
public:
    void Set(std::shared_ptr<sim::ReportModel> model)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (model_)
            model_->setSink(nullptr);
        model_ = std::move(model);
        model_->setSink(sink_);
    }
    std::vector<sim::InputReport> handleOutputReport(const sim::Bytes& report) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return model_ ? model_->handleOutputReport(report) : std::vector<sim::InputReport>{};
    }
    void setSink(std::function<void(sim::InputReport)> sink) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = std::move(sink);
        if (model_)
            model_->setSink(sink_);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<sim::ReportModel> model_;
    std::function<void(sim::InputReport)> sink_;
};

// A bootloader on the simulated HID stack, started as the enumerator starts
// one; `Renew` puts a new simulated bootloader behind it.
struct Bootloader {
    explicit Bootloader(sim::ReceiverBootloader::Protocol which) : protocol(which)
    {
        Renew();
        node = world->backend->plug(sim::ReceiverBootloader::spec(0x5D07), slot);
        IOHIDDeviceRef ref = world->Device(node);
        device = ref ? host.OfferBootloader(ref) : nullptr;
        if (device == nullptr)
            fuzz::Fail("the simulated stack did not give the bootloader");
    }
    ~Bootloader()
    {
        for (std::uint64_t handle : host.Handles())
            host.RemoveDevice(handle);
        world->backend->unplug(node);
    }

    void Renew()
    {
        sim::ReceiverBootloader::Options options;
        options.protocol = protocol;
        model = std::make_shared<sim::ReceiverBootloader>(options);
        slot->Set(model);
    }

    const sim::ReceiverBootloader::Protocol protocol;
    TestHost host;
    std::shared_ptr<ModelSlot> slot = std::make_shared<ModelSlot>();
    std::shared_ptr<sim::ReceiverBootloader> model;
    std::uint64_t node = 0;
    CHidDevice* device = nullptr;
};

Bootloader* hidBootloader = nullptr;
Bootloader* blockBootloader = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    GetDFUSettings().commandTimeoutMs = kAnsweredMs;
    world = new HidWorld();
    hidBootloader = new Bootloader(sim::ReceiverBootloader::Protocol::Hid);
    blockBootloader = new Bootloader(sim::ReceiverBootloader::Protocol::Block);
    // Their threads end before the process does.
    std::atexit([] {
        delete hidBootloader;
        delete blockBootloader;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::uint32_t engine = fuzz::Pick(in, kEngines);
    const std::string text = in.ConsumeRemainingBytesAsString();

    SFirmware signature;
    const std::string path = fuzz::WriteFile("signature.bin", text);
    signature.fileName = path;
    FSRepository repository(fuzz::PrivateFolder().c_str());
    const DJ_STATUS read = repository.GetFirmware(&signature);
    if ((read == DJ_SUCCESS) != !text.empty() ||
        (read == DJ_SUCCESS &&
         (signature.size != text.size() || std::memcmp(signature.data.get(), text.data(), text.size()) != 0)))
        fuzz::Fail("the signature file of %zu bytes was not read as it is", text.size());

    SFirmware firmware;
    firmware.size = sizeof kImage - 1;
    firmware.data = std::make_unique<std::uint8_t[]>(firmware.size);
    std::memcpy(firmware.data.get(), kImage, firmware.size);

    std::unique_ptr<DFUProtocol> protocol = DFUFactory::MakeProtocol(engine, nullptr, 1);
    auto* hid = dynamic_cast<CDFUPureHid*>(protocol.get());
    if (hid == nullptr)
        fuzz::Fail("engine %u is no HID engine", unsigned(engine));
    ReceiverImage image;
    image.firmware = firmware;
    image.signature = signature;
    const DJ_STATUS checked = ParseReceiverImage(image, hid->LineRules());
    DataLines lines;
    const DJ_STATUS cut = hid->FilterSignedHexData(signature.data.get(), signature.size, lines);
    const std::size_t expected = std::min<std::size_t>(signature.size / 16, 17);
    if ((checked == DJ_SUCCESS) != (expected > 0) || (cut == DJ_SUCCESS) != (expected > 0) || lines.size() != expected)
        fuzz::Fail("a signature of %u bytes was checked %d and cut %d into %zu lines, not %zu",
                   unsigned(signature.size), int(checked), int(cut), lines.size(), expected);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].count != 16 || lines[i].address != i * 16 ||
            std::memcmp(lines[i].data, signature.data.get() + i * 16, 16) != 0)
            fuzz::Fail("signature line %zu is not the file's 16 bytes at its address", i);

    // The lines as the engine writes them: the bootloader holds the file's
    // bytes of those lines, from one command each.
    Bootloader& bootloader = engine == DFU_CAP_PURE_HID ? *hidBootloader : *blockBootloader;
    bootloader.Renew();
    world->backend->clearWritten(bootloader.node);  // the stack's own record of the reports, as the model's
    DFUStats stats;
    const DJ_STATUS written = hid->WriteDfuSignature(lines, bootloader.device, stats);
    const std::vector<std::uint8_t> received = bootloader.model->signature();
    if (written != DJ_SUCCESS || bootloader.model->commands().size() != lines.size() ||
        received.size() != lines.size() * 16 ||
        (!received.empty() && std::memcmp(received.data(), signature.data.get(), received.size()) != 0))
        fuzz::Fail(
            "the signature was not sent as it was cut (status %d, %zu commands, %zu bytes received for %zu lines)",
            int(written), bootloader.model->commands().size(), received.size(), lines.size());
    return 0;
}
