#pragma once
// The simulated HID stack behind the HID stand-in, for benchmarks: one node
// plugged in and the device reference the libraries get for it, and bare
// round trips (IOHIDDeviceSetReport, the reply taken by the input callback on
// a run-loop thread of its own and handed over with a condition variable).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/IOKit/hid/IOHIDLib.h"
#include "sim/hid/SimHidBackend.h"

namespace bench {

// One simulated node, plugged into a world installed as the stand-in's backend.
struct StandInNode {
    StandInNode(sim::hid::SimDeviceSpec spec, std::shared_ptr<sim::ReportModel> model,
                std::chrono::milliseconds latency = std::chrono::milliseconds(0))
    {
        world = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(world);
        node = world->plug(std::move(spec), std::move(model));
        sim::hid::TransportFaults faults;
        faults.latency = latency;
        world->setFaults(node, faults);
        manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
        IOHIDManagerSetDeviceMatching(manager, nullptr);
        CFSetRef devices = IOHIDManagerCopyDevices(manager);
        const void* value = nullptr;
        CFSetGetValues(devices, &value);
        device = static_cast<IOHIDDeviceRef>(const_cast<void*>(value));
        CFRelease(devices);
    }
    ~StandInNode()
    {
        CFRelease(manager);
        world->unplug(node);
        platform::hid::SetBackend(nullptr);
    }
    StandInNode(const StandInNode&) = delete;
    StandInNode& operator=(const StandInNode&) = delete;

    std::shared_ptr<sim::hid::SimHidBackend> world;
    uint64_t node = 0;
    IOHIDManagerRef manager = nullptr;
    IOHIDDeviceRef device = nullptr;
};

// Bare round trips to a device: write a report, wait for an input report the
// filter accepts (any, without one).
class BareRoundTrip {
public:
    using Filter = std::function<bool(const uint8_t* report, CFIndex length)>;

    explicit BareRoundTrip(IOHIDDeviceRef device, Filter filter = nullptr)
        : device_(device), filter_(std::move(filter)), reader_([this] { Read(); })
    {
        while (!loop_.load())
            std::this_thread::yield();
    }
    ~BareRoundTrip()
    {
        CFRunLoopStop(loop_.load());
        reader_.join();
    }
    BareRoundTrip(const BareRoundTrip&) = delete;
    BareRoundTrip& operator=(const BareRoundTrip&) = delete;

    // False when no reply came within 3 s.
    bool Run(const uint8_t* report, CFIndex length)
    {
        {
            std::lock_guard<std::mutex> g(m_);
            got_ = false;
        }
        IOHIDDeviceSetReport(device_, kIOHIDReportTypeOutput, report[0], report, length);
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(3), [&] { return got_; });
    }

private:
    void Read()
    {
        IOHIDDeviceOpen(device_, kIOHIDOptionsTypeNone);
        IOHIDDeviceScheduleWithRunLoop(device_, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        IOHIDDeviceRegisterInputReportCallback(device_, buffer_, sizeof buffer_, &BareRoundTrip::Callback, this);
        loop_ = CFRunLoopGetCurrent();
        CFRunLoopRun();
        IOHIDDeviceUnscheduleFromRunLoop(device_, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        IOHIDDeviceClose(device_, kIOHIDOptionsTypeNone);
    }
    static void Callback(void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t* report, CFIndex length)
    {
        auto* self = static_cast<BareRoundTrip*>(context);
        if (self->filter_ && !self->filter_(report, length))
            return;
        {
            std::lock_guard<std::mutex> g(self->m_);
            self->got_ = true;
        }
        self->cv_.notify_one();
    }

    IOHIDDeviceRef device_;
    Filter filter_;
    std::mutex m_;
    std::condition_variable cv_;
    bool got_ = false;
    uint8_t buffer_[64];
    std::atomic<CFRunLoopRef> loop_{nullptr};
    std::thread reader_;  // last: starts when the rest is ready
};

// A baseline benchmark's body: `count` bare round trips of one request per
// iteration, and the time per round trip as the counter "us_per_command".
inline void RunBareRoundTrips(benchmark::State& state, BareRoundTrip& bare, const uint8_t* request, CFIndex length,
                              int64_t count)
{
    for (auto _ : state) {
        for (int64_t i = 0; i < count; ++i) {
            if (!bare.Run(request, length)) {
                state.SkipWithError("no reply");
                return;
            }
        }
    }
    state.counters["us_per_command"] = benchmark::Counter(double(count) * double(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace bench
