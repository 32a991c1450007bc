#pragma once
// Shared pieces of the device-manager tests: the process-wide manager of the
// facade with hand-fired timers and a fake platform bus, a run loop drained on
// the test's main thread, and recorders of the manager's events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CDevio.h"
#include "DeviceManager.h"
#include "IDevice.h"
#include "sim/bus/FakeBus.h"
#include "sim/bus/ManualTimer.h"

namespace mgrtest {

// Runs every queued event on the calling thread (the test's main thread),
// including events that running ones queue.
inline void drain()
{
    auto manager = devio::cdevio.get_existing_impl();
    for (int guard = 0; manager && manager->runloop_events_pending() > 0 && guard < 100000; ++guard)
        devio::cdevio.call_event_from_runloop();
}

// Drains until `done` holds; false after a roomy bound (the wait ends at the
// event: a loaded machine may delay one by seconds).
inline bool drain_until(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        drain();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs `work` on a thread of its own and waits for it.
inline void on_thread(const std::function<void()>& work)
{
    std::thread thread(work);
    thread.join();
}

// What a recorder saw, in the order delivered (any thread may add).
template <class T>
class EventLog {
public:
    void add(T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(std::move(value));
    }
    std::vector<T> values() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

// "+path" for an arrival, "-path" for a removal.
class ArrivalRecorder : public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval> {
public:
    void onDeviceArrival(std::shared_ptr<devio::IDevice> device) override { log.add("+" + device->path()); }
    void onDeviceRemoval(std::shared_ptr<devio::IDevice> device) override { log.add("-" + device->path()); }
    std::vector<std::string> events() const { return log.values(); }
    void clear() { log.clear(); }

    EventLog<std::string> log;
};

struct ReportedError {
    std::string where;
    devio::ErrorCode code;
    std::string text;
    unsigned long sys;
};

class ErrorRecorder : public devio::Subscriber<devio::IDeviceManager::UnreportedError> {
public:
    void onUnreportedError(const char* where, devio::ErrorCode code, const char* text, unsigned long sys) override
    {
        log.add({where ? where : "", code, text ? text : "", sys});
    }
    std::vector<ReportedError> errors() const { return log.values(); }

    EventLog<ReportedError> log;
};

class ActiveRecorder : public devio::Subscriber<devio::IDeviceManager::ActiveChanged> {
public:
    void onActiveChanged(bool active) override { log.add(active); }
    std::vector<bool> events() const { return log.values(); }

    EventLog<bool> log;
};

// A fresh manager of the facade per test, made with hand-fired timers.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        devio::cdevio.reset();
        manager = devio::cdevio.getimpl();
        ASSERT_TRUE(manager);
    }

    void TearDown() override
    {
        drain();
        manager.reset();
        devio::cdevio.reset();
    }

    std::shared_ptr<devio::IDeviceManager> source() { return manager; }

    // Subscribes the recorder the way the application does (queued).
    bool subscribe(ArrivalRecorder& recorder, devio::Delivery delivery = devio::DeliveryQueued)
    {
        return recorder.subscribe(source(), delivery);
    }

    std::vector<std::string> paths_of(const std::vector<std::shared_ptr<devio::IDevice>>& devices)
    {
        std::vector<std::string> paths;
        for (const auto& device : devices)
            paths.push_back(device->path());
        return paths;
    }

    sim::NoPlatformBus noPlatformBus;  // a test's FakePlatform installs its own
    sim::ManualTimers timers;
    std::shared_ptr<devio::DeviceManager> manager;
};

}  // namespace mgrtest
