// The receiver library as a client drives it, over a receiver whose HID++ 1.0
// reports are the input. An input starts the library (DJ_Initialize) and
// plugs a receiver on the simulated HID stack (its product and family
// in the input's first two bytes), which the library finds as it finds any
// receiver that arrives (its HID and HID++ levels), then the rest of the
// input is a list of steps: notifications (any, or a connection of
// a known link protocol), the DJ_ functions on the handles the library gave
// out (or on unknown ones: records and their text form, pairing lock,
// disconnect, move, activity watching, update actions and forced updates
// against a recording worker, the engine log), the receiver unplugged and
// plugged again, and the library stopped and started again (its first
// enumeration then finds the receiver). The client's callback reads each
// event's record as a client does.
//
// A checked input (bit 7 of its second byte) meets the simulator's receiver
// (sim::ReceiverModel, the gaming receiver of the mouse, whatever the first
// byte) instead, which answers every
// request as a receiver does, with devices paired behind it; its steps are
// a client's and the devices' (an unpair, the pairing lock, a device paired
// or leaving by itself), and its results must be right (kRoomyMs: a sound
// answer is never late): after every step the library's records of paired
// devices are exactly the receiver's paired devices, each behind the
// receiver at its slot's index with its wireless product ID and its name,
// and the client was told of the arrival of each of them and of the removal
// of every other one (the updater's window lists the devices by that news);
// an unpair of a device the receiver holds succeeds and the receiver no
// longer holds it; the lock opens for the seconds asked (from the input: up
// to 254, more is refused and leaves the lock as it was) and closes as asked.
// Its input, after the two bytes, byte by byte (0 once it is used up): the
// slots paired at the start (a bit each), each one's device (pairedDevice),
// then the steps (a byte and its argument, and what the step takes;
// checkedStep).
//
// At its end the receiver is unplugged and the library stopped and dropped:
// no input meets what an earlier one left, so an input that fails here fails
// again alone (fuzz_receiver_library <reproducer>), and libFuzzer can
// minimise it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CClient.h"
#include "CEnumerator.h"
#include "DIDID.h"
#include "DJLogger.h"
#include "DJSettings.h"
#include "FuzzReceivers.h"
#include "FuzzReportModel.h"
#include "FuzzSupport.h"
#include "ReceiverHost.h"
#include "Singleton.h"
#include "platform/hid/Backend.h"
#include "sim/receiver/ReceiverModel.h"

using Millis = std::chrono::milliseconds;

namespace {

// After each step the harness waits until the library's threads sleep (the
// work the step set off is over); at most this long.
constexpr Millis kSettleLimit{100};
// A checked input's time-outs, and how long a check waits for the library
// to take in what the receiver sent: every sound answer comes long before,
// however loaded the machine.
constexpr std::uint32_t kRoomyMs = 2000;

std::shared_ptr<sim::hid::SimHidBackend> backend;

// The input's receiver (node 0: unplugged).
struct Plugged {
    std::shared_ptr<fuzz::CurrentInput> input = std::make_shared<fuzz::CurrentInput>();
    std::uint64_t node = 0;
} plugged;

// The devices whose arrival the client was told of, and not their removal
// since, with the arrival's parameter (a paired device's receiver): a client
// uses a device once it has arrived, and lists the devices so (the updater's
// window does). And the first news that contradicts the news before it: an
// arrival of a device there already, a removal of one that is not.
std::mutex arrivedMutex;
std::map<std::uint64_t, std::uint64_t> arrived;
std::string newsFault;

bool hasArrived(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(arrivedMutex);
    return arrived.count(handle) != 0;
}

// A client reads the record of every event it is handed.
std::uint32_t Callback(void*, std::uint64_t handle, DJ_EVENTTYPE event, std::uint64_t parameter)
{
    if (event == DJ_EVENT_DEVICE_ARRIVAL || event == DJ_EVENT_DEVICE_REMOVAL) {
        std::lock_guard<std::mutex> lock(arrivedMutex);
        const bool there = arrived.count(handle) != 0;
        if (newsFault.empty() && there == (event == DJ_EVENT_DEVICE_ARRIVAL)) {
            char text[96];
            std::snprintf(text, sizeof text, "the %s of device %llx, which %s", DJ_EventToString(event),
                          static_cast<unsigned long long>(handle), there ? "had arrived already" : "had not arrived");
            newsFault = text;
        }
        if (event == DJ_EVENT_DEVICE_ARRIVAL)
            arrived[handle] = parameter;
        else
            arrived.erase(handle);
    }
    _DJ_DEVICEINFO info;
    if (DJ_GetDeviceInfo(handle, &info) == DJ_SUCCESS) {
        char text[DJ_DEVINFO_STRING_MAX];
        DJ_DevInfoToString(&info, text);
    }
    return 1;
}

std::vector<std::uint64_t> handles()
{
    std::vector<std::uint64_t> all;
    Singleton<CEnumerator>::Instance().GetAllDeviceHandles(all);
    return all;
}

// A handle the library gave out, the default record's, or an unknown one.
std::uint64_t pickHandle(FuzzedDataProvider& in)
{
    const std::vector<std::uint64_t> known = handles();
    const int kind = in.ConsumeIntegralInRange(0, 7);
    if (kind == 6)
        return DJ_DEFAULT_RECEIVER_HANDLE;
    if (kind == 7 || known.empty())
        return in.ConsumeIntegral<std::uint64_t>();
    return fuzz::Pick(in, known);
}

bool StartLibrary() { return DJ_Initialize(&Callback, nullptr, "") == DJ_SUCCESS; }

// Stops the library and drops its objects, as a client's exit does.
void StopLibrary()
{
    DJ_ScanActivity(0);
    DJ_Deinitialize();
    Singleton<CEnumerator>::Destroy();
    Singleton<CClient>::Destroy();
    Singleton<DJLogger>::Destroy();
    std::lock_guard<std::mutex> lock(arrivedMutex);
    arrived.clear();
    newsFault.clear();
}

struct Step {
    int what;
    std::uint64_t handle, other;
    std::uint32_t value;
    bool flag;
};

// Unplugs the receiver; returns once the library, while it runs, holds no
// device.
void Unplug()
{
    if (plugged.node)
        backend->unplug(plugged.node);
    plugged.node = 0;
    // The removal runs on the enumeration thread.
    while (Singleton<CEnumerator>::Instance().IsRunning() && !handles().empty())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// One step.
void step(fuzz::FuzzReportModel& model, const sim::hid::SimDeviceSpec& spec, std::uint64_t& node)
{
    const Step s = model.withInput([](FuzzedDataProvider& in) {
        const int what = in.ConsumeIntegralInRange(0, 13);
        const std::uint64_t handle = pickHandle(in), other = pickHandle(in);
        return Step{what, handle, other, in.ConsumeIntegralInRange<std::uint32_t>(0, 300), in.ConsumeBool()};
    });
    switch (s.what) {
        case 0:
        case 1:
            if (node)
                backend->inject(node, model.unsolicited());
            break;
        case 2:
            if (node)
                backend->inject(node, model.withInput(fuzz::ConnectionNotification));
            break;
        case 3: {
            _DJ_DEVICEINFO info;
            std::memset(&info, 0, sizeof info);
            if (DJ_GetDeviceInfo(s.handle, &info) == DJ_SUCCESS) {
                char text[DJ_DEVINFO_STRING_MAX];
                DJ_DevInfoToString(&info, text);
            }
            break;
        }
        case 4:
            DJ_OpenReceiver(s.handle, s.value % 3);
            break;
        case 5:
            DJ_DisconnectDevice(s.handle);
            break;
        case 6:
            DJ_MoveDevice(s.handle, s.other);
            break;
        case 7:
            DJ_ScanActivity(s.flag ? 0 : 100 + s.value);
            break;
        case 8:
            DJ_DFUAction(s.handle, s.value % 7, s.flag);
            break;
        case 9:
            DJ_ForceDFU(s.handle, 1, s.value & 1, s.flag ? "firmware.hex" : nullptr, s.value & 2,
                        (s.value & 4) ? "signature.bin" : nullptr);
            break;
        case 10: {
            char log[256];
            std::uint32_t size = s.value % sizeof log;
            std::uint16_t percentage = 0;
            DJ_GetEngineLog(log, &size, &percentage);
            break;
        }
        case 11:  // the receiver goes, or comes back
            if (node) {
                backend->unplug(node);
                node = 0;
            } else {
                node = backend->plug(spec, plugged.input);
            }
            break;
        case 12:
            break;
        case 13:  // the library stops and starts again
            StopLibrary();
            StartLibrary();
            break;
    }
}

// --- checked inputs: the simulator's receiver, and the results ---

using fuzz::Cursor;
using fuzz::kNameCharacters;
using fuzz::kWirelessPids;
constexpr unsigned kSlots = 6;
// The longest the library opens the pairing lock for.
constexpr unsigned kMaxLockSeconds = 254;

// A HID++ 1.0 device paired behind the receiver, linked: a byte (bits 0-1 its
// wireless product ID, bits 3-6 its name's length, 1 to 14), then its name's
// characters (indexes into kNameCharacters).
sim::PairedDevice pairedDevice(Cursor& in)
{
    const std::uint8_t how = in.next();
    sim::PairedDevice device = sim::PairedDevice::hidpp10Device(kWirelessPids[how & 3]);
    device.name.clear();
    for (int n = 1 + (how >> 3 & 15) % 14; n > 0; --n)
        device.name += kNameCharacters[in.next() % (std::size(kNameCharacters) - 1)];
    return device;
}

// Waits until `ok` holds; false when it did not within kRoomyMs.
template <class Ok>
bool within(Ok ok)
{
    const auto end = std::chrono::steady_clock::now() + Millis(kRoomyMs);
    for (;;) {
        if (ok())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(Millis(1));
    }
}

// Paired devices by index: wireless product ID and name.
using Listed = std::map<unsigned, std::pair<unsigned, std::string>>;

std::string textOf(const Listed& listed)
{
    std::string text;
    for (const auto& [index, device] : listed)
        text += (text.empty() ? "" : ", ") + std::to_string(index) + ": " + std::to_string(device.first) + " \"" +
                device.second + "\"";
    return text.empty() ? "none" : text;
}

Listed onReceiver(const sim::ReceiverModel& receiver)
{
    Listed listed;
    for (unsigned index = 1; index <= kSlots; ++index)
        if (const auto device = receiver.slot(index))
            listed[index] = {device->wirelessPid, device->name};
    return listed;
}

// The library's receiver, once it has arrived (0: none), and its records of the devices behind it,
// with their handles.
struct Records {
    std::uint64_t receiver = 0;
    Listed listed;
    std::map<unsigned, std::uint64_t> handles;
};

Records records()
{
    Records found;
    const std::vector<std::uint64_t> all = handles();
    for (std::uint64_t handle : all) {
        _DJ_DEVICEINFO info;
        if (DJ_GetDeviceInfo(handle, &info) == DJ_SUCCESS && info.Parent == 0 &&
            info.DevType == DJ_DEVICETYPE_RECEIVER && hasArrived(handle))
            found.receiver = handle;
    }
    for (std::uint64_t handle : all) {
        _DJ_DEVICEINFO info;
        if (DJ_GetDeviceInfo(handle, &info) != DJ_SUCCESS || info.Parent == 0)
            continue;
        const auto index = static_cast<unsigned>(handle >> 24 & 0xFF);
        found.listed[index] = {info.ModelID & 0xFFFF, std::string(info.Name, strnlen(info.Name, sizeof info.Name))};
        found.handles[index] = handle;
        if (info.Parent != found.receiver)
            fuzz::Fail("the device at index %u is behind another receiver than the library's", index);
    }
    return found;
}

// The paired devices the client was told of (arrived, not removed since)
// behind the receiver: their handles by index.
std::map<unsigned, std::uint64_t> news(std::uint64_t receiver)
{
    std::map<unsigned, std::uint64_t> told;
    std::lock_guard<std::mutex> lock(arrivedMutex);
    for (const auto& [handle, parent] : arrived)
        if (parent != 0 && parent == receiver)
            told[static_cast<unsigned>(handle >> 24 & 0xFF)] = handle;
    return told;
}

std::string textOf(const std::map<unsigned, std::uint64_t>& handles)
{
    std::string text;
    char one[40];
    for (const auto& [index, handle] : handles) {
        std::snprintf(one, sizeof one, "%s%u: %llx", text.empty() ? "" : ", ", index,
                      static_cast<unsigned long long>(handle));
        text += one;
    }
    return text.empty() ? "none" : text;
}

// The library's records are the receiver's paired devices, and the client
// was told of the arrival of each of them and of the removal of every other
// one: the devices' news names the devices the records hold.
void checkList(const sim::ReceiverModel& receiver, const char* after)
{
    if (!within([&] {
            const Records found = records();
            return found.listed == onReceiver(receiver) && news(found.receiver) == found.handles;
        })) {
        const Records found = records();
        if (found.listed != onReceiver(receiver))
            fuzz::Fail("after %s the library's paired devices are %s, but the receiver holds %s", after,
                       textOf(found.listed).c_str(), textOf(onReceiver(receiver)).c_str());
        fuzz::Fail(
            "after %s the client was told of the paired devices %s (arrived, not removed), but the library "
            "holds %s (the receiver holds %s)",
            after, textOf(news(found.receiver)).c_str(), textOf(found.handles).c_str(),
            textOf(onReceiver(receiver)).c_str());
    }
    std::lock_guard<std::mutex> lock(arrivedMutex);
    if (!newsFault.empty())
        fuzz::Fail("after %s: the client was told %s", after, newsFault.c_str());
}

// One step of a checked input; what it did, for the list's check.
const char* checkedStep(Cursor& in, sim::ReceiverModel& receiver)
{
    const std::uint8_t what = in.next();
    const std::uint8_t arg = in.next();
    const unsigned index = 1u + arg % kSlots;
    switch (what % 5) {
        case 0:
        default:
            return "nothing";
        case 1: {  // a device paired at the first free slot from the index
            const sim::PairedDevice device = pairedDevice(in);
            for (unsigned i = 0; i < kSlots; ++i) {
                const unsigned at = 1u + (index - 1 + i) % kSlots;
                if (!receiver.isPaired(at)) {
                    receiver.pair(at, device);
                    receiver.announce(at);
                    break;
                }
            }
            return "a device paired";
        }
        case 2: {  // an unpair
            const Records found = records();
            const auto it = found.handles.find(index);
            if (it == found.handles.end())
                return "nothing";
            const DJ_STATUS result = DJ_DisconnectDevice(it->second);
            if (result != DJ_SUCCESS)
                fuzz::Fail("the unpair of the device at index %u failed (%d), but the receiver held it", index,
                           int(result));
            if (receiver.isPaired(index))
                fuzz::Fail("the unpair of the device at index %u reported success, but the receiver still holds it",
                           index);
            return "an unpair";
        }
        case 3:  // a device leaves by itself
            if (receiver.isPaired(index))
                receiver.unpairWithNotification(index);
            return "a device leaving";
        case 4: {  // the pairing lock: opened for the seconds the next byte asks (1 to 256), or closed
            const bool open = (arg & 0x80) != 0;
            const unsigned seconds = open ? 1u + in.next() : 0u;
            const std::uint64_t handle = records().receiver;
            if (handle == 0)
                fuzz::Fail("the library told of no receiver's arrival");
            const bool wasOpen = receiver.lockOpen();
            const unsigned hadSeconds = receiver.lockSeconds();
            const DJ_STATUS result = DJ_OpenReceiver(handle, seconds);
            if (seconds > kMaxLockSeconds) {
                if (result != DJ_INVALID_PARAM)
                    fuzz::Fail("the pairing lock's opening for %u s answered %d, not %d (more than %u s)", seconds,
                               int(result), int(DJ_INVALID_PARAM), kMaxLockSeconds);
                if (receiver.lockOpen() != wasOpen || receiver.lockSeconds() != hadSeconds)
                    fuzz::Fail("the pairing lock's opening for %u s was refused, but the receiver's lock changed",
                               seconds);
                return "a refused opening of the lock";
            }
            if (result != DJ_SUCCESS)
                fuzz::Fail("the pairing lock's %s failed (%d)", open ? "opening" : "closing", int(result));
            if (!within([&] { return receiver.lockOpen() == open; }))
                fuzz::Fail("the pairing lock's %s reported success, but the receiver's lock is %s",
                           open ? "opening" : "closing", open ? "closed" : "open");
            if (open && receiver.lockSeconds() != seconds)
                fuzz::Fail("the pairing lock was asked open for %u s, but the receiver opened it for %u s", seconds,
                           receiver.lockSeconds());
            return open ? "the lock's opening" : "the lock's closing";
        }
    }
}

// The library's times: the least for the fuzzed receiver; for a checked
// input its own (retries, the command lock's budgets, which a loaded machine
// may need, and its scan retries) with roomy request times.
void setTimes(bool roomy)
{
    DJSettings& s = GetDJSettings();
    if (roomy) {
        s = DJSettings{};
        s.registerTimeoutMs = s.defaultCommandTimeoutMs = s.maxCommandTimeoutMs = s.bootloaderReplyTimeoutMs = kRoomyMs;
        s.busyPauseMs = 0;
    } else {
        fuzz::ShortReceiverTimes();
    }
    s.enumerationWaitMs = roomy ? kRoomyMs : static_cast<std::uint32_t>(fuzz::kLibraryTimeout.count());
}

// A checked input: the simulator's receiver with the devices the input pairs,
// the library over it, the input's steps, each result checked.
void runChecked(Cursor in)
{
    setTimes(true);
    sim::ReceiverModel::Options options;
    options.type = 9;
    options.slots = kSlots;
    // The lock never closes by itself while an input runs: what it was opened
    // for is what the checks compare.
    options.lockSecond = Millis(60000);
    auto receiver = std::make_shared<sim::ReceiverModel>(options);
    const std::uint8_t mask = in.next();
    for (unsigned index = 1; index <= kSlots; ++index)
        if (mask & (1u << (index - 1)))
            receiver->pair(index, pairedDevice(in));
    if (StartLibrary()) {
        const std::uint64_t node =
            backend->plug(sim::ReceiverModel::spec(devio::pids::ReceiverQ620, std::nullopt, 9), receiver);
        if (!within([] { return records().receiver != 0; }))
            fuzz::Fail("the library told of no receiver's arrival");
        checkList(*receiver, "the start");
        while (in.left()) {
            const char* done = checkedStep(in, *receiver);
            checkList(*receiver, done);
        }
        backend->unplug(node);
        while (!handles().empty())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    StopLibrary();
    setTimes(false);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    // The first enumeration waits as long as a request for paired devices at most.
    setTimes(false);
    backend = std::make_shared<sim::hid::SimHidBackend>();
    platform::hid::SetBackend(backend);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int product = fuzz::kReceiverProducts[data[0] % std::size(fuzz::kReceiverProducts)];
    if (data[1] & 0x80) {
        didid_test::RecordingWorker worker;
        SetDFUWorker(&worker);
        runChecked(Cursor(data + 2, size - 2));
        SetDFUWorker(nullptr);
        return 0;
    }
    const std::uint32_t type = fuzz::kReceiverTypes[(data[1] & 0x7F) % std::size(fuzz::kReceiverTypes)];
    FuzzedDataProvider in(data + 2, size - 2);
    fuzz::FuzzReportModel model(in, fuzz::ReceiverDialect());
    model.setSilenceCost(fuzz::kLibraryTimeout + Millis(1));
    const sim::hid::SimDeviceSpec spec =
        sim::ReceiverModel::spec(static_cast<std::uint32_t>(product), std::nullopt, type);
    didid_test::RecordingWorker worker;
    SetDFUWorker(&worker);
    plugged.input->Set(&model);
    if (StartLibrary()) {
        plugged.node = backend->plug(spec, plugged.input);
        // The library takes the receiver up on its enumeration thread.
        model.settleAsleep(kSettleLimit);
        while (model.withInput([](FuzzedDataProvider& in) { return in.remaining_bytes() > 0; })) {
            step(model, spec, plugged.node);
            model.settleAsleep(kSettleLimit);
        }
    }
    // The receiver goes and the library stops; what they still ask is
    // answered from the input (used up: with errors at once).
    Unplug();
    StopLibrary();
    plugged.input->Set(nullptr);
    SetDFUWorker(nullptr);
    return 0;
}
