#pragma once
// A real devio::Device over the simulator, with short timings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "CDevio.h"
#include "Device.h"
#include "DeviceManager.h"
#include "NamedMutex.h"
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/models/CoreFeatures.h"

namespace devio_test {

using namespace std::chrono_literals;
using devio::Byte;
using Bytes = std::vector<Byte>;

// A feature the library has no class for: function n answers its parameters
// back (function 15: HID++ 2.0 error "invalid function").
class EchoFeature : public sim::FeatureHandler {
public:
    static constexpr std::uint16_t Id = 0x1234;
    EchoFeature() : FeatureHandler(Id) {}
    sim::Answer call(sim::HidppDevice&, const sim::Request& rq) override
    {
        if (rq.function == 15)
            return sim::Answer::error(sim::Hpp20Error::InvalidFunctionId);
        return sim::Answer::reply(rq.params);
    }
};

// Records the device's events (thread-safe).
struct EventLog : devio::Subscriber<devio::IDevice::Report>,
                  devio::Subscriber<devio::IDevice::WriteReport>,
                  devio::Subscriber<devio::IDevice::Connect>,
                  devio::Subscriber<devio::IDevice::ConfigChange> {
    struct Entry {
        std::string what;  // "report", "write", "connect", "disconnect", "firmware", "config"
        Bytes data;
        unsigned value = 0;  // report type, error number or configured-by-us
    };

    ~EventLog() override
    {
        devio::Subscriber<devio::IDevice::Report>::unsubscribe(device);
        devio::Subscriber<devio::IDevice::WriteReport>::unsubscribe(device);
        devio::Subscriber<devio::IDevice::Connect>::unsubscribe(device);
        devio::Subscriber<devio::IDevice::ConfigChange>::unsubscribe(device);
    }
    void attach(std::shared_ptr<devio::IDevice> dev, devio::Delivery connectDelivery = devio::DeliveryQueued)
    {
        device = dev;
        devio::Subscriber<devio::IDevice::Report>::subscribe(dev, devio::DeliveryImmediate);
        devio::Subscriber<devio::IDevice::WriteReport>::subscribe(dev, devio::DeliveryImmediate);
        devio::Subscriber<devio::IDevice::Connect>::subscribe(dev, connectDelivery);
        devio::Subscriber<devio::IDevice::ConfigChange>::subscribe(dev, devio::DeliveryImmediate);
    }
    void onReport(const Bytes& r, unsigned, unsigned, devio::IDevice::ReportType t) override
    {
        add({"report", r, static_cast<unsigned>(t)});
    }
    void onWriteReport(const Bytes& d, devio::ErrorCode e, unsigned) override { add({"write", d, e}); }
    void onConnect(std::shared_ptr<devio::IDevice>, bool byUs) override { add({"connect", {}, byUs}); }
    void onDisconnect(std::shared_ptr<devio::IDevice>) override { add({"disconnect", {}, 0}); }
    void onFirmwareChanged(std::shared_ptr<devio::IDevice>) override { add({"firmware", {}, 0}); }
    void onConfigChange() override { add({"config", {}, 0}); }

    void add(Entry e)
    {
        std::lock_guard<std::mutex> guard(mutex);
        entries.push_back(std::move(e));
    }
    std::vector<Entry> all()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return entries;
    }
    std::vector<Entry> of(const std::string& what)
    {
        std::vector<Entry> out;
        for (auto& e : all())
            if (e.what == what)
                out.push_back(e);
        return out;
    }
    // "connect0", "connect1", "disconnect", ... in order, without reports and writes.
    std::vector<std::string> lifecycle()
    {
        std::vector<std::string> out;
        for (auto& e : all()) {
            if (e.what == "connect")
                out.push_back("connect" + std::to_string(e.value));
            else if (e.what != "report" && e.what != "write")
                out.push_back(e.what);
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        entries.clear();
    }

    std::shared_ptr<devio::IDevice> device;
    std::mutex mutex;
    std::vector<Entry> entries;
};

// Runs `step` on a thread of its own. A step still running after `limit` has
// deadlocked: its threads can never be joined, so the test program stops
// at once with a message rather than hang until the runner's timeout.
inline void finishesWithin(std::chrono::milliseconds limit, const std::function<void()>& step, const char* what)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread thread([done, step] {
        step();
        done->set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish within %lld ms: deadlock\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    thread.join();
}

// Runs a step on the device's input thread: in a handler of the hardware
// device's link events, which the simulator's adapter delivers at once on
// that thread, the next time the link goes down (up false) or comes back
// (before the device object, which hears of it later through the run loop).
class AtLinkEvent : public devio::Subscriber<devio::IHardwareDevice::Connect> {
public:
    void arm(bool up, std::function<void()> step)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        up_ = up;
        step_ = std::move(step);
        done_ = false;
    }
    // The step has run (what it wrote may be read once this holds).
    bool done() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return done_;
    }
    void onConnect(std::shared_ptr<devio::IHardwareDevice>) override { run(true); }
    void onDisconnect(std::shared_ptr<devio::IHardwareDevice>) override { run(false); }

private:
    void run(bool up)
    {
        std::function<void()> step;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (up != up_ || !step_)
                return;
            step.swap(step_);
        }
        step();
        std::lock_guard<std::mutex> guard(mutex_);
        done_ = true;
    }

    mutable std::mutex mutex_;
    bool up_ = false;
    std::function<void()> step_;
    bool done_ = false;
};

inline devio::DeviceSettings fastSettings()
{
    devio::DeviceSettings s;
    // Long enough for a loaded machine running sanitizers; tests that expect
    // timeouts make it shorter.
    s.commandTimeoutMs = 200;
    s.raisedCommandTimeoutMs = 300;
    s.pingBackoffBaseMs = 1;
    s.pingJitterMs = 3;
    s.reconnectSettleMs = 200;
    s.fwCheckDelayMs = 30;
    s.deactivationDelayMs = 30;
    s.cacheWriteDelayMs = 30;
    return s;
}

// Short timings whose command times only bound replies that surely come, for
// fixtures where no test waits for a timeout: a loaded machine never reaches
// them, so no request fails or is retried (written twice) by accident.
inline devio::DeviceSettings answeredSettings()
{
    devio::DeviceSettings s = fastSettings();
    s.commandTimeoutMs = 10000;
    s.raisedCommandTimeoutMs = 20000;
    return s;
}

// A product ID of its own for each test, so that each test has its own
// cross-process lock name.
inline int testPid()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    return 0x6000 + static_cast<int>(std::hash<std::string>{}(name)&0x0FFF);
}

// A device object whose random numbers a test may choose.
class RiggedDevice : public devio::Device {
public:
    using Device::Device;
    int random(int low, int high) override { return hook ? hook(low, high) : Device::random(low, high); }
    std::function<int(int, int)> hook;
};

class DeviceTest : public ::testing::Test {
protected:
    // Builds the model, the adapter and the device; tests may change the
    // options first and call build() themselves.
    void SetUp() override
    {
        devio::Device::set_default_settings(fastSettings());
        options.pid = testPid();
        options.latency = 1ms;
        options.commandTimeoutMs = 10;
    }

    void build(bool wireless = false, bool paired = false)
    {
        core = std::make_shared<sim::CoreDevice>(wireless);
        core->addFeature(std::make_shared<EchoFeature>());
        buildOver(core, paired);
    }

    // Builds the adapter and the device over any model.
    void buildOver(std::shared_ptr<sim::HidppDevice> m, bool paired = false)
    {
        model = std::move(m);
        echoIndex = model->indexOf(EchoFeature::Id);
        if (paired) {
            pairedHw = sim::SimPairedHardwareDevice::create(model, options);
            hw = pairedHw;
        } else {
            hw = sim::SimHardwareDevice::create(model, options);
        }
        manager = devio::cdevio.getimpl();
        rigged = devio::Device::make<RiggedDevice>(manager, hw);
        device = rigged;
        device->initDevice(manager);
        log = std::make_unique<EventLog>();
    }

    void TearDown() override
    {
        log.reset();
        rigged.reset();
        device.reset();
        drain();
        if (hw)
            hw->stop();
        pairedHw.reset();
        hw.reset();
        model.reset();
        core.reset();
        manager.reset();
        devio::cdevio.reset();
        devio::Device::set_default_settings(devio::DeviceSettings{});
    }

    // Runs the queued events (delivery 0) the way the application's run loop would.
    void drain()
    {
        if (!manager)
            return;
        for (int i = 0; i < 10000 && manager->runloop_events_pending() > 0; ++i)
            devio::cdevio.call_event_from_runloop();
    }

    // Runs queued events until `done` holds or `limit` passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            drain();
            if (done())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        drain();
        return done();
    }

public:
    // The link goes down and comes back; returns the lifecycle events that
    // followed (the log must be attached).
    std::vector<std::string> reconnect(const std::function<void()>& whileAway = nullptr)
    {
        dropLink();
        if (whileAway)
            whileAway();
        hw->setConnected(true);
        runConnect(400ms);
        return log->lifecycle();
    }

    // The link goes down (the log is cleared first); true once the device
    // reported the disconnect.
    bool dropLink()
    {
        log->clear();
        hw->setConnected(false);
        return runUntil([&] { return !log->of("disconnect").empty(); });
    }

    // Runs the queued events until the device reported a connect, then what
    // followed it; true when it reported one.
    bool runConnect(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        const bool connected = runUntil([&] { return !log->of("connect").empty(); }, limit);
        EXPECT_TRUE(hw->waitIdle());
        drain();
        return connected;
    }

    // A HID++ 2.0 request to a feature index, as a feature frames it.
    Bytes request(Byte index, unsigned fn, Bytes params = {}) const
    {
        Bytes r{0x10, 0xFF, index, static_cast<Byte>(fn << 4 | device->swid())};
        r.insert(r.end(), params.begin(), params.end());
        if (r.size() >= 8)
            r[0] = 0x11;
        return r;
    }

    // build(), then one command through the echo feature, so that the ping
    // that follows loading the root is done.
    std::shared_ptr<devio::IFeature> ready()
    {
        build();
        auto f = echo();
        Bytes rsp;
        EXPECT_TRUE(f && f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
        return f;
    }

    // A long report (20 bytes) starting with `head`.
    static Bytes longReport(Bytes head)
    {
        head.resize(20, 0);
        return head;
    }

    // The echo feature's object on the device side (loads the root first).
    std::shared_ptr<devio::IFeature> echo()
    {
        auto f = device->feature_by_id(EchoFeature::Id);
        EXPECT_TRUE(f) << "error " << devio::errcode;
        return f;
    }

    sim::SimHardwareDevice::Options options;
    Byte echoIndex = 0;
    std::shared_ptr<sim::HidppDevice> model;
    std::shared_ptr<sim::CoreDevice> core;  // the model, when build() made it
    std::shared_ptr<sim::SimHardwareDevice> hw;
    std::shared_ptr<sim::SimPairedHardwareDevice> pairedHw;
    std::shared_ptr<devio::DeviceManager> manager;
    std::shared_ptr<devio::Device> device;
    std::shared_ptr<RiggedDevice> rigged;
    std::unique_ptr<EventLog> log;
};

}  // namespace devio_test
