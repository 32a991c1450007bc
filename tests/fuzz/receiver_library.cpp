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
// At its end the receiver is unplugged and the library stopped and dropped:
// no input meets what an earlier one left, so an input that fails here fails
// again alone (fuzz_receiver_library <reproducer>), and libFuzzer can
// minimise it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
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

std::shared_ptr<sim::hid::SimHidBackend> backend;

// The input's receiver (node 0: unplugged).
struct Plugged {
    std::shared_ptr<fuzz::CurrentInput> input = std::make_shared<fuzz::CurrentInput>();
    std::uint64_t node = 0;
} plugged;

// A client reads the record of every event it is handed.
std::uint32_t Callback(void*, std::uint64_t handle, DJ_EVENTTYPE, std::uint64_t)
{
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    fuzz::ShortReceiverTimes();
    // The first enumeration waits this long for paired devices at most.
    GetDJSettings().enumerationWaitMs = static_cast<std::uint32_t>(fuzz::kLibraryTimeout.count());
    backend = std::make_shared<sim::hid::SimHidBackend>();
    platform::hid::SetBackend(backend);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int product = fuzz::kReceiverProducts[data[0] % std::size(fuzz::kReceiverProducts)];
    const std::uint32_t type = fuzz::kReceiverTypes[data[1] % std::size(fuzz::kReceiverTypes)];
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
