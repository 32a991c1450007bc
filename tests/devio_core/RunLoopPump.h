#pragma once
// Stands in for the application's main run loop: counts RunLoopEvent signals
// and answers them with call_event_from_runloop on the test's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "CDevio.h"
#include "DeviceManager.h"
#include "Producer.h"

namespace devio_test {

class RunLoopPump : public devio::Subscriber<devio::IDeviceManager::RunLoopEvent> {
public:
    void onRunLoopEvent() override { ++signals; }

    bool attach() { return subscribe(devio::cdevio, devio::DeliveryImmediate, "test"); }

    // Answers every signal produced so far (and those produced meanwhile).
    int drain()
    {
        int calls = 0;
        while (answered < signals.load()) {
            ++answered;
            ++calls;
            devio::cdevio.call_event_from_runloop();
        }
        return calls;
    }

    std::atomic<int> signals{0};
    int answered = 0;
};

// Gives each test a fresh device manager with the pump subscribed, and leaves
// the facade empty behind it.
class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        devio::cdevio.reset();
        pump = std::make_unique<RunLoopPump>();
        ASSERT_TRUE(pump->attach());
        manager = devio::cdevio.get_existing_impl();
        ASSERT_TRUE(manager);
    }
    void TearDown() override
    {
        pump.reset();
        manager.reset();
        devio::cdevio.reset();
    }

    std::size_t pending() { return manager->runloop_events_pending(); }

    std::unique_ptr<RunLoopPump> pump;
    std::shared_ptr<devio::DeviceManager> manager;
};

}  // namespace devio_test
