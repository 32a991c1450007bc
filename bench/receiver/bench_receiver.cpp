// One register read through the receiver library's transport (GetRegister)
// against a simulated receiver without latency, next to the same bytes over
// the bare HID stand-in (IOHIDDeviceSetReport, the reply taken on a run-loop
// thread).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "../common/Summary.h"
#include "CHPPDevice.h"
#include "HIDTypes.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/receiver/ReceiverModel.h"

namespace {

const uint8_t kRequest[7] = {0x10, 0xFF, 0x81, 0x02, 0, 0, 0};

// A receiver node and the device reference the library would get for it.
struct Rig {
    Rig()
    {
        world = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(world);
        model = std::make_shared<sim::ReceiverModel>();
        node = world->plug(sim::ReceiverModel::spec(0x5B07), model);
        manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
        IOHIDManagerSetDeviceMatching(manager, nullptr);
        CFSetRef devices = IOHIDManagerCopyDevices(manager);
        const void* value = nullptr;
        CFSetGetValues(devices, &value);
        device = static_cast<IOHIDDeviceRef>(const_cast<void*>(value));
        CFRelease(devices);
    }
    ~Rig()
    {
        CFRelease(manager);
        world->unplug(node);
        platform::hid::SetBackend(nullptr);
    }
    std::shared_ptr<sim::hid::SimHidBackend> world;
    std::shared_ptr<sim::ReceiverModel> model;
    uint64_t node = 0;
    IOHIDManagerRef manager = nullptr;
    IOHIDDeviceRef device = nullptr;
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
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    uint8_t buffer[64];

    static void Callback(void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t* report, CFIndex length)
    {
        auto* self = static_cast<Waiter*>(context);
        if (length < 4 || report[2] != 0x81)
            return;
        {
            std::lock_guard<std::mutex> g(self->m);
            self->got = true;
        }
        self->cv.notify_one();
    }
};

void BM_BareStandIn(benchmark::State& state)
{
    Rig rig;
    Waiter waiter;
    std::atomic<CFRunLoopRef> loop{nullptr};
    std::thread reader([&] {
        IOHIDDeviceOpen(rig.device, kIOHIDOptionsTypeNone);
        IOHIDDeviceScheduleWithRunLoop(rig.device, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        IOHIDDeviceRegisterInputReportCallback(rig.device, waiter.buffer, sizeof waiter.buffer, &Waiter::Callback,
                                               &waiter);
        loop = CFRunLoopGetCurrent();
        CFRunLoopRun();
        IOHIDDeviceUnscheduleFromRunLoop(rig.device, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        IOHIDDeviceClose(rig.device, kIOHIDOptionsTypeNone);
    });
    while (!loop.load())
        std::this_thread::yield();
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(waiter.m);
            waiter.got = false;
        }
        IOHIDDeviceSetReport(rig.device, kIOHIDReportTypeOutput, kRequest[0], kRequest, sizeof kRequest);
        std::unique_lock<std::mutex> g(waiter.m);
        if (!waiter.cv.wait_for(g, std::chrono::seconds(3), [&] { return waiter.got; })) {
            state.SkipWithError("no reply");
            break;
        }
    }
    CFRunLoopStop(loop.load());
    reader.join();
}
BENCHMARK(BM_BareStandIn)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    return bench::RatioMain(argc, argv, "BM_GetRegister", "GetRegister round trip", "BM_BareStandIn", "bare stand-in");
}
