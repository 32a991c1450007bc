// HID++ 1.0 receiver reports and notifications as the receiver library's
// transport (CHPPDevice) and receiver classes read them, and the receiver's
// bootloader device (CHidDevice). A receiver of a fuzzed family sits on the
// simulated HID stack as a device whose answers are the input (the input's
// first byte chooses its family, product and collection order); the library
// objects start it as the enumerator does (Init, Start, Scan), and the rest of
// the input is a list of steps: notifications (connection, disconnection,
// lock, battery, power-up and any other), the receiver's calls (scan, pairing
// lock, unpair, registers, activity, its scan retry timer), and the calls of
// the paired devices that arrived (registers, HID++ 2.0 functions, firmware,
// name, update mode, unpair). A first byte of 0xF0 or more chooses the
// bootloader instead: its start reads the version text, then commands follow.
//
// Three steps answer soundly (FuzzReportModel::setAnswerer) and check what
// the library makes of it: a register read of the receiver gets the
// register's bytes that the reply carried and, refused with an error reply,
// ends with that reply's code (never success, with the bytes of an earlier
// read or none); a register write of the receiver sends the value it was
// given, succeeds when the receiver acknowledges it and, refused with an
// error reply, ends with that reply's code; and a connection notification makes
// the paired device it announces, at its index, behind this receiver, of its
// wireless product ID and of the type its device kind names (every other
// request meanwhile gets an error reply). Each starts once what the steps
// before it set off is over, so that no late answer or notification of theirs
// meets it.
//
// Every input gets a device of its own, plugged and started for it and
// unplugged at its end, with the library's objects of it: no input meets what
// an earlier one left, so an input that fails here fails again alone
// (fuzz_hidpp10_receiver <reproducer>), and libFuzzer can minimise it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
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
// How long a sound step waits for what the steps before it set off to end,
// for its request's answer and for the device its notification makes: a
// loaded machine's delay, never taken unless the library fails the check.
// The library takes a request's time-out of up to this much as it is asked
// (LLVMFuzzerInitialize), while its own requests keep kTimeout.
constexpr std::uint32_t kSoundWaitMs = 5000;
constexpr Millis kSoundWait{kSoundWaitMs};

// The simulated HID stack and a HID manager over it, for the whole run.
HidWorld* world = nullptr;
constexpr Millis kSettleLimit{100};

// A receiver's family, product and collection order (4: the simulator's own);
// kBootloaderMade for the bootloader device.
using Made = std::tuple<std::uint32_t, int, int>;
const Made kBootloaderMade{~0u, 0, 0};

// The receivers an input's first byte chooses: every family, product and
// collection order, each from one value below the bootloader's.
constexpr std::uint8_t kBootloader = 0xF0;
constexpr std::size_t kFamilies = std::size(fuzz::kReceiverTypes), kProducts = std::size(fuzz::kReceiverProducts),
                      kOrders = 5;
static_assert(kFamilies * kProducts * kOrders <= kBootloader);

Made madeOf(std::uint8_t first)
{
    return Made{fuzz::kReceiverTypes[first % kFamilies], fuzz::kReceiverProducts[first / kFamilies % kProducts],
                static_cast<int>(first / (kFamilies * kProducts) % kOrders)};
}

// The receiver or the bootloader device of one input: plugged, answering
// from the input and started as the enumerator starts it; its end removes
// the library's objects of it (their threads joined) and unplugs it.
struct LiveDevice {
    LiveDevice(HidWorld& world, const Made& made, fuzz::FuzzReportModel& model);
    ~LiveDevice();
    LiveDevice(const LiveDevice&) = delete;
    LiveDevice& operator=(const LiveDevice&) = delete;

    HidWorld& world;
    std::shared_ptr<fuzz::CurrentInput> input = std::make_shared<fuzz::CurrentInput>();
    TestHost host;
    std::uint64_t node = 0;
    CReceiver* receiver = nullptr;
    CHidDevice* bootloader = nullptr;
};

LiveDevice::LiveDevice(HidWorld& hid, const Made& made, fuzz::FuzzReportModel& model) : world(hid)
{
    input->Set(&model);
    const auto [type, product, order] = made;
    if (made == kBootloaderMade) {
        node = world.backend->plug(sim::ReceiverBootloader::spec(0x5D07), input);
        IOHIDDeviceRef device = world.Device(node);
        bootloader = device ? host.OfferBootloader(device) : nullptr;
    } else {
        auto spec =
            sim::ReceiverModel::spec(static_cast<std::uint32_t>(product),
                                     order < 4 ? std::optional(sim::CollectionOrder(order)) : std::nullopt, type);
        node = world.backend->plug(spec, input);
        IOHIDDeviceRef device = world.Device(node);
        receiver = device ? host.OfferReceiver(device, type, type == 0 ? 1 : 3) : nullptr;
    }
}

// What its removal still asks is answered from the input (used up: with
// errors at once).
LiveDevice::~LiveDevice()
{
    for (std::uint64_t handle : host.Handles())  // paired devices first
        host.RemoveDevice(handle);
    input->Set(nullptr);
    if (node)
        world.backend->unplug(node);
}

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

// Before a sound step: the activity watching stops (its polls, every few
// milliseconds, would keep the library's threads from all sleeping at once on
// a loaded machine) and what the earlier steps set off ends, their requests'
// time-outs included, so that no late answer, notification or device of
// theirs meets the step.
void settleForSoundStep(fuzz::FuzzReportModel& model, CReceiver& receiver)
{
    receiver.ScanActivity(0);
    model.settleIdle(kSoundWait, kQuietAfterNotification);
}

// A register read of the receiver that a reply of the register's bytes
// answers: the bytes read are those (3 or 16 bytes, as the receiver's short
// or long reports carry them). Asked to refuse it, the receiver answers with
// an error reply whose code is the first of those bytes when that is not 0:
// the read ends with that code.
void soundRegisterRead(fuzz::FuzzReportModel& model, CReceiver& receiver, std::uint8_t address, bool longRegister,
                       bool refuse)
{
    constexpr std::uint8_t kReceiverIndex = 0xFF;
    const std::uint32_t length = longRegister ? 16 : 3;
    const fuzz::Bytes value = model.withInput([&](FuzzedDataProvider& in) { return buffer(in, length); });
    const std::uint8_t refusal = refuse ? value[0] : 0;
    settleForSoundStep(model, receiver);
    bool asked = false;  // on the device's thread, read once the read has ended
    model.setAnswerer([&](const fuzz::Bytes& request) {
        if (request.size() >= 4 && request[1] == kReceiverIndex && (request[2] == 0x81 || request[2] == 0x83) &&
            request[3] == address) {
            asked = true;
            if (refusal != 0)
                return std::vector<fuzz::Bytes>{fuzz::ErrorReply(request, false, refusal)};
            fuzz::Bytes reply{std::uint8_t(longRegister ? 0x11 : 0x10), request[1], request[2], request[3]};
            reply.insert(reply.end(), value.begin(), value.end());
            return std::vector<fuzz::Bytes>{reply};
        }
        return std::vector<fuzz::Bytes>{fuzz::ErrorReply(request, false, 0x08)};
    });
    // One request, which waits for its answer as long as a loaded machine
    // may take: a request asked again after a time-out would leave its late
    // answer to answer the next request.
    std::vector<std::uint8_t> data(length, 0);  // no parameters
    const int status = receiver.GetRegister(kReceiverIndex, address, length, data.data(), kSoundWaitMs);
    model.setAnswerer(nullptr);  // under the model's lock: the answerer has ended
    if (refusal != 0) {
        if (asked && status != refusal)
            fuzz::Fail("a read of register %02x answered with error %02x ended with %d (%s)", address, refusal, status,
                       status == HPP_SUCCESS ? "success" : HPPStatusToString(status));
        if (!asked && status == HPP_SUCCESS)
            fuzz::Fail("a read of register %02x reported success, but the receiver was not asked", address);
        return;
    }
    // Unchecked: a receiver without reports of that length or not running,
    // and another request holding the command lock past its budget.
    const bool unchecked = !receiver.HasCollection(longRegister ? 0x11 : 0x10) || !receiver.IsTransportStarted() ||
                           status == HPP_ERR_CONTENTION;
    if (!unchecked && status != HPP_SUCCESS)
        fuzz::Fail("a sound reply to a read of register %02x ended the read with %d", address, status);
    if (status == HPP_SUCCESS && data != value)
        fuzz::Fail("a read of register %02x gave other bytes than its reply's", address);
}

// The paired device's type by the device kind its connection notification
// names (the low nibble of the notification's byte 1) for these protocols.
constexpr std::uint32_t kTypeOfKind[16] = {
    kDevTypeUnknown,         DJ_DEVICETYPE_PAIRED_2, DJ_DEVICETYPE_PAIRED_1, DJ_DEVICETYPE_PAIRED_3,
    DJ_DEVICETYPE_PAIRED_5,  kDevTypeUnknown,        kDevTypeUnknown,        DJ_DEVICETYPE_PAIRED_6,
    DJ_DEVICETYPE_PAIRED_7,  DJ_DEVICETYPE_PAIRED_8, DJ_DEVICETYPE_PAIRED_9, DJ_DEVICETYPE_PAIRED_10,
    DJ_DEVICETYPE_PAIRED_11, kDevTypeUnknown,        kDevTypeUnknown,        kDevTypeUnknown};

// A register write to the receiver that the receiver acknowledges, or
// refuses with an error reply whose code is the first byte of the value
// written when that is not 0: the write succeeds, or ends with that code.
void soundRegisterWrite(fuzz::FuzzReportModel& model, CReceiver& receiver, std::uint8_t address, bool longRegister)
{
    constexpr std::uint8_t kReceiverIndex = 0xFF;
    const std::uint32_t length = longRegister ? 16 : 3;
    const fuzz::Bytes value = model.withInput([&](FuzzedDataProvider& in) { return buffer(in, length); });
    const std::uint8_t refusal = value[0];
    settleForSoundStep(model, receiver);
    bool asked = false;  // on the device's thread, read once the write has ended
    fuzz::Bytes sent;    // the bytes the write sent after its address
    model.setAnswerer([&](const fuzz::Bytes& request) {
        // A write of the register (sub-ID 0x80, 0x82 or 0x84, by the collection).
        if (request.size() >= 4 && request[1] == kReceiverIndex && request[2] >= 0x80 && request[2] <= 0x84 &&
            request[2] % 2 == 0 && request[3] == address) {
            asked = true;
            sent.assign(request.begin() + 4, request.end());
            if (refusal != 0)
                return std::vector<fuzz::Bytes>{fuzz::ErrorReply(request, false, refusal)};
            fuzz::Bytes reply(request.begin(), request.begin() + 4);
            reply.resize(request.size(), 0);
            return std::vector<fuzz::Bytes>{reply};
        }
        return std::vector<fuzz::Bytes>{fuzz::ErrorReply(request, false, 0x08)};
    });
    // One request, which waits for its answer as long as a loaded machine may take.
    const int status = receiver.SetRegister(kReceiverIndex, address, length, value.data(), kSoundWaitMs);
    model.setAnswerer(nullptr);  // under the model's lock: the answerer has ended
    // A write that never reached the receiver (none of its reports has that
    // length, the transport is not running, another request held the command
    // lock past its budget) is no success.
    if (!asked) {
        if (status == HPP_SUCCESS)
            fuzz::Fail("a write of register %02x reported success, but the receiver was not asked", address);
        return;
    }
    if (sent.size() < value.size() || !std::equal(value.begin(), value.end(), sent.begin()))
        fuzz::Fail("a write of register %02x sent other bytes than the %u it was given", address, length);
    if (refusal != 0 && status != refusal)
        fuzz::Fail("a write of register %02x answered with error %02x ended with %d (%s)", address, refusal, status,
                   status == HPP_SUCCESS ? "success" : HPPStatusToString(status));
    if (refusal == 0 && status != HPP_SUCCESS)
        fuzz::Fail("a write of register %02x that the receiver acknowledged ended with %d (%s)", address, status,
                   HPPStatusToString(status));
}

// A connection notification of a device at an index (the paired device there
// before removed), the requests it sets off answered with an error: the
// paired device it makes is at that index, behind this receiver, of the
// product and the device type it names.
void soundConnection(fuzz::FuzzReportModel& model, TestHost& host, CReceiver& receiver,
                     sim::hid::SimHidBackend& backend, std::uint64_t node)
{
    // Link protocols whose notification names the wireless product ID, and
    // the model ID each makes of it.
    constexpr std::pair<std::uint8_t, std::uint32_t> kProtocols[] = {
        {1, 0x10000}, {3, 0x30000}, {4, 0x30000}, {12, 0x30000}};
    // The notification's byte 1 (link and device kind) with bit 1 turned: an
    // input used up announces a linked mouse (kind 2).
    const auto [index, protocol, flags, wpid] = model.withInput([&](FuzzedDataProvider& in) {
        return std::make_tuple(in.ConsumeIntegralInRange<std::uint8_t>(1, 6), fuzz::Pick(in, kProtocols),
                               std::uint8_t(in.ConsumeIntegral<std::uint8_t>() ^ 0x02),
                               in.ConsumeIntegral<std::uint16_t>());
    });
    if (!receiver.IsStarted())
        return;  // it takes no notification
    settleForSoundStep(model, receiver);
    if (const std::uint64_t before = host.Paired(receiver.GetHandle(), index))
        host.RemoveDevice(before);
    model.setAnswerer(
        [](const fuzz::Bytes& request) { return std::vector<fuzz::Bytes>{fuzz::ErrorReply(request, false, 0x08)}; });
    backend.inject(node,
                   fuzz::Bytes{0x10, index, 0x41, protocol.first, flags, std::uint8_t(wpid), std::uint8_t(wpid >> 8)});
    const std::uint32_t modelId = protocol.second | wpid;
    const std::uint32_t devType = kTypeOfKind[flags & 0x0F];
    const auto end = std::chrono::steady_clock::now() + kSoundWait;
    bool made = false;
    _DJ_DEVICEINFO info{};
    while (!made && std::chrono::steady_clock::now() < end) {
        const std::uint64_t handle = host.Paired(receiver.GetHandle(), index);
        Held<CWirelessDevice> device(host, handle);
        info = host.Info(handle);
        made = device && device->GetDeviceIndex() == index && info.Parent == receiver.GetHandle() &&
               info.ModelID == modelId;
        if (!made)
            std::this_thread::sleep_for(Millis(1));
    }
    // What the notification set off is over before the input answers again.
    model.settleAsleep(kSettleLimit, kQuietAfterNotification);
    model.setAnswerer(nullptr);
    if (!made)
        fuzz::Fail(
            "a connection notification of device %u (link protocol %u, wireless product %04x) made no "
            "such paired device",
            index, protocol.first, wpid);
    if (info.DevType != devType)
        fuzz::Fail("a connection notification of device %u of kind %u made a paired device of type %d, not %d", index,
                   flags & 0x0F, int(info.DevType), int(devType));
}

// One step; how long the device must be quiet afterwards.
Millis receiverStep(fuzz::FuzzReportModel& model, TestHost& host, CReceiver& receiver, sim::hid::SimHidBackend& backend,
                    std::uint64_t node)
{
    const auto [what, a, length] = model.withInput([](FuzzedDataProvider& in) {
        return std::make_tuple(in.ConsumeIntegralInRange(0, 14), in.ConsumeIntegral<std::uint8_t>(),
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
            // Until one timer fired (they fire every millisecond); a loop
            // without a timer or a queued event would only wait.
            if (platform::RunLoopNextTimerDelay(CFRunLoopGetCurrent()) >= 0)
                CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.003, true);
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
        // A register read, or a write (bit 1 of the length), of 3 bytes or 16
        // (bit 0); the read refused (bit 2).
        case 13:
            if (length & 2)
                soundRegisterWrite(model, receiver, a, length & 1);
            else
                soundRegisterRead(model, receiver, a, length & 1, length & 4);
            break;
        case 14:
            soundConnection(model, host, receiver, backend, node);
            break;
    }
    return kQuiet;
}

void runReceiver(fuzz::FuzzReportModel& model, HidWorld& world, const Made& made)
{
    LiveDevice live(world, made, model);
    CReceiver* receiver = live.receiver;
    model.settleAsleep(kSettleLimit, kQuiet);
    while (receiver && model.withInput([](FuzzedDataProvider& in) { return in.remaining_bytes() > 0; })) {
        model.settleAsleep(kSettleLimit, receiverStep(model, live.host, *receiver, *world.backend, live.node));
    }
}

void runBootloader(fuzz::FuzzReportModel& model, HidWorld& world)
{
    LiveDevice live(world, kBootloaderMade, model);
    CHidDevice* bootloader = live.bootloader;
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
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    fuzz::ShortReceiverTimes();
    GetDJSettings().maxCommandTimeoutMs = kSoundWaitMs;
    world = new HidWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool bootloader = data[0] >= kBootloader;
    FuzzedDataProvider in(data + 1, size - 1);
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
        runBootloader(model, *world);
    } else {
        runReceiver(model, *world, madeOf(data[0]));
    }
    SetDFUWorker(nullptr);
    return 0;
}
