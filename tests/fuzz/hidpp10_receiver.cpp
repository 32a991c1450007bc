// HID++ 1.0 receiver reports and notifications as the receiver library's
// transport (CHPPDevice) and receiver classes read them, and the receiver's
// bootloader device (CHidDevice). A receiver of a fuzzed family sits on the
// simulated HID stack as a device whose answers are the input (its family,
// product and collection order in the input's bytes 1 to 3); the library
// objects start it as the enumerator does (Init, Start, Scan), and the rest of
// the input is a list of steps: notifications (connection, disconnection,
// lock, battery, power-up and any other), the receiver's calls (scan, pairing
// lock, unpair, registers, activity, its scan retry timer), and the calls of
// the paired devices that arrived (registers, HID++ 2.0 functions, firmware,
// name, update mode, unpair). The first byte chooses the bootloader instead:
// its start reads the version text, then commands follow.
//
// Starting a receiver starts threads (the simulated device's, the
// transport's reader and notifier), which costs more than most inputs' steps
// on a loaded machine: the receiver of the last input stays plugged and
// running, and an input of the same family, product and collection order
// (at the input's start, where mutations seldom change them) goes on with it.
// Its answers and notifications then come from the new input; the paired
// devices, the activity watching and the events of the last input were
// dropped at its end. Another receiver replaces it with a fresh start. So an
// input may behave differently after other inputs than alone: a fault found
// that way is reproduced with the inputs run before it in the same process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "FuzzReceivers.h"
#include "FuzzReportModel.h"
#include "FuzzSupport.h"
#include "ReceiverHost.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "sim/receiver/ReceiverBootloader.h"
#include "sim/receiver/ReceiverModel.h"

using namespace didid_test;
using Millis = std::chrono::milliseconds;

namespace {

// How long the device must have been quiet before the next step, unless the
// library's threads all sleep sooner: after a notification long enough for
// them to take it up (a connection makes a device, whose start asks the
// device again).
constexpr Millis kTimeout = fuzz::kLibraryTimeout;
constexpr Millis kQuiet{1};
constexpr Millis kQuietAfterNotification{kTimeout + Millis(1)};

// The simulated HID stack and a HID manager over it, for the whole run.
HidWorld* world = nullptr;
constexpr Millis kSettleLimit{100};

// A receiver's family, product and collection order (4: the simulator's own).
using Made = std::tuple<std::uint32_t, int, int>;

// The receiver that stays from one input to the next, with what made it.
struct LiveReceiver {
    Made made;
    std::shared_ptr<fuzz::CurrentInput> input = std::make_shared<fuzz::CurrentInput>();
    TestHost host;
    std::uint64_t node = 0;
    CReceiver* receiver = nullptr;

    ~LiveReceiver()
    {
        for (std::uint64_t handle : host.Handles())
            host.RemoveDevice(handle);
        if (node)
            world->backend->unplug(node);
    }
};
std::unique_ptr<LiveReceiver> live;

std::vector<std::uint8_t> buffer(FuzzedDataProvider& in, std::uint32_t length)
{
    auto data = in.ConsumeBytes<std::uint8_t>(length);
    data.resize(length, 0);
    return data;
}

void pairedStep(fuzz::FuzzReportModel& model, TestHost& host, CReceiver& receiver)
{
    const auto [index, what, a, b, length] = model.withInput([](FuzzedDataProvider& in) {
        return std::make_tuple(in.ConsumeIntegralInRange<std::uint8_t>(1, 6), in.ConsumeIntegralInRange(0, 9),
                               in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>(),
                               in.ConsumeIntegralInRange<std::uint32_t>(0, 20));
    });
    Held<CWirelessDevice> device(host, host.Paired(receiver.GetHandle(), index));
    if (!device)
        return;
    int status = 0;
    auto data = model.withInput([&, length = length](FuzzedDataProvider& in) { return buffer(in, length); });
    switch (what) {
        case 0:
            device->GetProtocolVersion();
            break;
        case 1: {
            std::atomic<std::uint8_t> cache{0xFF};
            device->GetFeatureIndex(static_cast<std::uint16_t>(a << 8 | b), cache);
            break;
        }
        case 2:
            device->Function(a, b & 0x0F, length, data.data(), &status);
            break;
        case 3:
            device->GetRegister(a, length, data.data(), &status);
            break;
        case 4:
            device->SetRegister(a, length, data.data(), &status);
            break;
        case 5: {
            FirmwareVersion version;
            device->GetHPP2FirmwareVersion(version);
            device->GetFirmwareVersion();
            break;
        }
        case 6:
            device->FetchDeviceName();
            break;
        case 7:
            device->ActivateDFUModeOnDevice(&receiver);
            break;
        case 8:
            device->RefreshBatteryStatus(nullptr, b % 4);
            break;
        case 9:
            device->Unpair();
            break;
    }
}

// One step; how long the device must be quiet afterwards.
Millis receiverStep(fuzz::FuzzReportModel& model, TestHost& host, CReceiver& receiver, sim::hid::SimHidBackend& backend,
                    std::uint64_t node)
{
    const auto [what, a, length] = model.withInput([](FuzzedDataProvider& in) {
        return std::make_tuple(in.ConsumeIntegralInRange(0, 12), in.ConsumeIntegral<std::uint8_t>(),
                               in.ConsumeIntegralInRange<std::uint32_t>(0, 16));
    });
    int status = 0;
    switch (what) {
        case 0:
        case 1:
        case 2:
        case 3:
            backend.inject(node, model.unsolicited());
            return kQuietAfterNotification;
        case 4:
            receiver.Scan();
            break;
        case 5:
            receiver.Open(a);
            break;
        case 6:
            receiver.UnpairDeviceAtIndex(a % 8);
            break;
        case 7: {
            auto data = model.withInput([length = length](FuzzedDataProvider& in) { return buffer(in, length); });
            if (a & 1)
                receiver.GetRegister(a, length, data.data(), &status);
            else
                receiver.SetRegister(a, length, data.data(), &status);
            break;
        }
        case 8:
            receiver.ScanActivity(a % 2 ? 0 : 10 + a);
            break;
        case 9:  // the scan retry timer lives on this thread's run loop
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.003, false);
            break;
        case 10:
            receiver.GetFirmwareVersion();
            break;
        case 11:
            pairedStep(model, host, receiver);
            break;
        case 12:  // a connection notification of a link protocol the library knows
            backend.inject(node, model.withInput(fuzz::ConnectionNotification));
            return kQuietAfterNotification;
    }
    return kQuiet;
}

void runReceiver(fuzz::FuzzReportModel& model, HidWorld& world, const Made& made)
{
    const auto [type, product, order] = made;
    if (live && live->made != made)
        live.reset();
    if (live) {
        live->input->Set(&model);
    } else {
        live = std::make_unique<LiveReceiver>();
        live->made = made;
        live->input->Set(&model);
        auto spec =
            sim::ReceiverModel::spec(static_cast<std::uint32_t>(product),
                                     order < 4 ? std::optional(sim::CollectionOrder(order)) : std::nullopt, type);
        live->node = world.backend->plug(spec, live->input);
        IOHIDDeviceRef device = world.Device(live->node);
        live->receiver = device ? live->host.OfferReceiver(device, type, type == 0 ? 1 : 3) : nullptr;
    }
    model.settleAsleep(kSettleLimit, kQuiet);
    TestHost& host = live->host;
    CReceiver* receiver = live->receiver;
    while (receiver && model.withInput([](FuzzedDataProvider& in) { return in.remaining_bytes() > 0; })) {
        model.settleAsleep(kSettleLimit, receiverStep(model, host, *receiver, *world.backend, live->node));
    }
    // What the last steps set off ends before the next input; the receiver
    // stays, without the devices and the activity watching of this one.
    model.settleAsleep(kSettleLimit, kQuietAfterNotification);
    if (receiver) {
        receiver->ScanActivity(0);
        for (std::uint64_t handle : host.Handles())
            if (handle != receiver->GetHandle())
                host.RemoveDevice(handle);
        host.ClearEvents();
    }
    live->input->Set(nullptr);
    if (!receiver)
        live.reset();
}

void runBootloader(fuzz::FuzzReportModel& model, HidWorld& world, TestHost& host)
{
    auto shared = std::shared_ptr<fuzz::FuzzReportModel>(&model, [](fuzz::FuzzReportModel*) {});
    const std::uint64_t node = world.backend->plug(sim::ReceiverBootloader::spec(0x5D07), shared);
    IOHIDDeviceRef device = world.Device(node);
    CHidDevice* bootloader = device ? host.OfferBootloader(device) : nullptr;
    while (bootloader && model.withInput([](FuzzedDataProvider& in) { return in.remaining_bytes() > 0; })) {
        const auto [what, command] = model.withInput([](FuzzedDataProvider& in) {
            return std::make_tuple(in.ConsumeBool(), buffer(in, in.ConsumeIntegralInRange<std::uint32_t>(1, 32)));
        });
        if (what) {
            bootloader->GetFirmwareVersion();
        } else {
            std::uint8_t response[32] = {};
            bootloader->SendCommand(0, command.data(), command.size(), sizeof response, response,
                                    static_cast<std::uint32_t>(kTimeout.count()));
        }
        model.settleAsleep(kSettleLimit, kQuiet);
    }
    for (std::uint64_t handle : host.Handles())
        host.RemoveDevice(handle);
    world.backend->unplug(node);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    fuzz::ShortReceiverTimes();
    world = new HidWorld();
    // The receiver's threads end before the process does.
    std::atexit([] { live.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool bootloader = data[0] >= 0xF0;
    const std::size_t head = bootloader ? 1 : 4;
    if (size < head)
        return 0;
    FuzzedDataProvider in(data + head, size - head);
    fuzz::Dialect dialect = fuzz::ReceiverDialect();
    if (bootloader) {
        // 32-byte reports; a reply starts as its command does.
        dialect.longReportId = -1;
        dialect.longLength = 32;
    }
    fuzz::FuzzReportModel model(in, dialect);
    model.setSilenceCost(kTimeout + Millis(1));
    RecordingWorker worker;
    SetDFUWorker(&worker);
    if (bootloader) {
        live.reset();
        TestHost host;
        runBootloader(model, *world, host);
    } else {
        runReceiver(model, *world,
                    Made{fuzz::kReceiverTypes[data[1] % std::size(fuzz::kReceiverTypes)],
                         fuzz::kReceiverProducts[data[2] % std::size(fuzz::kReceiverProducts)], data[3] % 5});
    }
    SetDFUWorker(nullptr);
    return 0;
}
