// One register read through the receiver library's transport (GetRegister)
// against a simulated receiver without latency, next to the same bytes over
// the bare HID stand-in (IOHIDDeviceSetReport, the reply taken on a run-loop
// thread).
//
// Aim: the library's read takes what the bare round trip takes (a ratio of
// about 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "../common/StandIn.h"
#include "../common/Summary.h"
#include "CHPPDevice.h"
#include "HIDTypes.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/receiver/ReceiverModel.h"

namespace {

const uint8_t kRequest[7] = {0x10, 0xFF, 0x81, 0x02, 0, 0, 0};

// A receiver node and the device reference the library would get for it.
struct Rig : bench::StandInNode {
    Rig() : StandInNode(sim::ReceiverModel::spec(0x5B07), std::make_shared<sim::ReceiverModel>()) {}
};

void BM_GetRegister(benchmark::State& state)
{
    Rig rig;
    CHPPDevice transport;
    HID_DeviceInfo info;
    std::vector<HID_CollectionInfo> collections;
    HIDReadDevice(rig.device, info, collections);
    for (const auto& c : collections)
        transport.InitCollection(rig.device, c, c.usage == 1 ? 0x10 : 0x11);
    if (!transport.HPPStart()) {
        state.SkipWithError("start failed");
        return;
    }
    for (auto _ : state) {
        uint8_t data[3] = {};
        if (transport.GetRegister(0xFF, 0x02, 3, data, 3000) != 0) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    transport.HPPStop();
}
BENCHMARK(BM_GetRegister)->UseRealTime()->Repetitions(5);

// The baseline: the same report written with IOHIDDeviceSetReport, its reply
// taken by the input callback on a run-loop thread and handed over with a
// condition variable.
void BM_BareStandIn(benchmark::State& state)
{
    Rig rig;
    bench::BareRoundTrip bare(rig.device,
                              [](const uint8_t* report, CFIndex length) { return length >= 4 && report[2] == 0x81; });
    for (auto _ : state) {
        if (!bare.Run(kRequest, sizeof kRequest)) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_BareStandIn)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    return bench::RatioMain(argc, argv, "BM_GetRegister", "GetRegister round trip", "BM_BareStandIn", "bare stand-in");
}
