// The facade and its run-loop queue: signals, FIFO order, discarding, the
// RunLoopEvent subscription rules and the facade after shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "BusFactory.h"
#include "CDevio.h"
#include "DeviceManager.h"
#include "ErrorCode.h"
#include "RunLoopPump.h"

using namespace devio;
using devio_test::RunLoopPump;
using devio_test::RunLoopTest;

namespace {

// Each test gets a fresh manager with a pump subscribed for immediate delivery. Every queued event
// then raises one counted signal, which the test answers on its own thread.
class RunLoopQueue : public RunLoopTest {
protected:
    // Queues a call that appends v to out. Without keys it uses the address of one shared static,
    // so remove_runloop_events can single out these calls only when a test passes its own keys.
    void enqueue(std::vector<int>& out, int v, void* subscriber = nullptr, void* set = nullptr)
    {
        static int defaultKey;
        cdevio.enqueue_event_for_runloop([&out, v] { out.push_back(v); }, subscriber ? subscriber : &defaultKey,
                                         set ? set : &defaultKey, "test::event");
    }
};

}  // namespace

TEST_F(RunLoopQueue, EachCallRunsOneEventAndSignalsTheRest)
{
    std::vector<int> ran;
    enqueue(ran, 1);
    enqueue(ran, 2);
    EXPECT_EQ(pump->signals, 2);
    cdevio.call_event_from_runloop();
    EXPECT_EQ(ran, std::vector<int>{1});
    // Running one event while another waits raises a further signal, keeping one signal per
    // waiting event: 2 queued, one run, 3 signals.
    EXPECT_EQ(pump->signals, 3);  // one more for the event still waiting
    cdevio.call_event_from_runloop();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(pump->signals, 3);
    // The third call finds no event left and must leave the list alone.
    cdevio.call_event_from_runloop();  // an extra signal finds nothing
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(RunLoopQueue, LateRunLoopSubscriberGetsOneSignalPerWaitingEvent)
{
    // With no pump, the three events queue up unsignalled, and the late subscriber is sent one
    // signal for each when it subscribes.
    pump.reset();
    std::vector<int> ran;
    for (int i = 1; i <= 3; ++i)
        enqueue(ran, i);
    RunLoopPump late;
    ASSERT_TRUE(late.attach());
    EXPECT_EQ(late.signals, 3);
    late.drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(RunLoopQueue, QueuedRunLoopSubscriptionIsRefused)
{
    RunLoopPump queued;
    setError(0);
    // The run-loop event may only be taken with immediate delivery. A queued subscription fails
    // with error 46 and gets no signals afterwards.
    EXPECT_FALSE(queued.subscribe(cdevio, DeliveryQueued));
    EXPECT_EQ(errcode, 46u);
    std::vector<int> ran;
    enqueue(ran, 1);
    EXPECT_EQ(queued.signals, 0);
    pump->drain();
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST_F(RunLoopQueue, RemoveMatchesBothKeysAndNullMatchesAny)
{
    int s1, s2, p1, p2;
    std::vector<int> ran;
    enqueue(ran, 1, &s1, &p1);
    enqueue(ran, 2, &s1, &p2);
    enqueue(ran, 3, &s2, &p1);
    enqueue(ran, 4, &s2, &p2);
    enqueue(ran, 5, &s1, &p1);
    // Removal needs both keys to match: only 1 and 5 have s1 with p1, which leaves 2, 3 and 4.
    cdevio.remove_runloop_events(&s1, &p1);  // 1 and 5
    EXPECT_EQ(pending(), 3u);
    // A null set key matches any set, so s2 removes 3 and 4 whatever their second key.
    cdevio.remove_runloop_events(&s2, nullptr);  // 3 and 4
    EXPECT_EQ(pending(), 1u);
    pump->drain();
    EXPECT_EQ(ran, std::vector<int>{2});

    enqueue(ran, 6);
    enqueue(ran, 7);
    // Both keys null remove every waiting event.
    cdevio.remove_runloop_events(nullptr, nullptr);
    EXPECT_EQ(pending(), 0u);
    pump->drain();
    EXPECT_EQ(ran, std::vector<int>{2});
}

TEST_F(RunLoopQueue, HandlerMayEnqueueWhileItRuns)
{
    std::vector<int> ran;
    cdevio.enqueue_event_for_runloop(
        [&] {
            ran.push_back(1);
            // The handler queues 3 while it runs. Since 2 was queued first, the order is 1, 2, 3,
            // and drain, which keeps going while signals arrive, runs the new one too.
            enqueue(ran, 3);
        },
        &ran, nullptr, "test::outer");
    enqueue(ran, 2);
    pump->drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// Discarded records are freed outside the queue mutex: a captured object whose
// destructor comes back to the queue must not deadlock.
TEST_F(RunLoopQueue, DiscardedCallMayReenterTheQueueFromADestructor)
{
    struct Reenters {
        // this is never a queue key here, so nothing is removed, but the call takes the queue
        // again from inside the destruction.
        ~Reenters() { cdevio.remove_runloop_events(this, nullptr); }
    };
    auto held = std::make_shared<Reenters>();
    int key;
    cdevio.enqueue_event_for_runloop([held] {}, &key, nullptr, "test::holder");
    // From here the queued lambda holds the last reference, so discarding it at the next line runs
    // the destructor.
    held.reset();
    cdevio.remove_runloop_events(&key, nullptr);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(RunLoopQueue, ResetDropsTheManagerAndItsQueue)
{
    std::vector<int> ran;
    enqueue(ran, 1);
    std::weak_ptr<DeviceManager> old = manager;
    manager.reset();
    // The fixture's reference goes first, so the reset drops the last one and the manager is
    // destroyed.
    cdevio.reset();
    EXPECT_TRUE(old.expired());
    EXPECT_FALSE(cdevio.get_existing_impl());
    // With no manager, both the enqueue and the run-loop call do nothing, and ran stays empty.
    enqueue(ran, 2);  // no manager: dropped
    cdevio.call_event_from_runloop();
    EXPECT_TRUE(ran.empty());
    // getimpl makes a new manager after a bare reset, unlike after shutdown.
    EXPECT_TRUE(cdevio.getimpl());  // a bare reset does not shut down
}

namespace {

// A platform bus that notes the thread it is destroyed on.
class ThreadNotingBus : public IHardwareBus, public Producer<IHardwareBus::PlugUnplug> {
public:
    explicit ThreadNotingBus(std::atomic<std::thread::id>& destroyedOn) : destroyedOn_(destroyedOn) {}
    // Records the destroying thread, to compare it with the resetting thread.
    ~ThreadNotingBus() override { destroyedOn_ = std::this_thread::get_id(); }
    std::vector<std::shared_ptr<IHardwareDevice>> devices() override { return {}; }

private:
    std::atomic<std::thread::id>& destroyedOn_;
};

// Holds up the run-loop signal on any thread but the test's.
class SignalHolder : public Subscriber<IDeviceManager::RunLoopEvent> {
public:
    void onRunLoopEvent() override
    {
        // The test's own thread passes straight through. Any other thread reports that it is
        // inside, then blocks until released, holding its enqueue call open.
        if (std::this_thread::get_id() == main_)
            return;
        inside.set_value();
        release.wait();
    }
    std::promise<void> inside;
    std::shared_future<void> release;

private:
    const std::thread::id main_ = std::this_thread::get_id();
};

}  // namespace

// A thread queuing an event holds the manager while the facade is reset on
// another: the manager, its buses and devices, are destroyed on the resetting
// thread once that call is over, never inside it (a bus destroyed on its own
// thread cannot join that thread).
TEST_F(RunLoopQueue, ResetLetsTheManagerGoOnTheResettingThreadAfterOtherThreadsCalls)
{
    std::atomic<std::thread::id> busDestroyedOn{};
    // The factory is swapped only for this connection and put back at once, so the bus observed is
    // the one made here.
    const auto previous = setPlatformBusFactory(
        [&](const std::shared_ptr<IDeviceManager>&) { return std::make_shared<ThreadNotingBus>(busDestroyedOn); });
    ASSERT_TRUE(cdevio.connectToHardwareBusses());
    setPlatformBusFactory(previous);

    SignalHolder holder;
    std::promise<void> release;
    holder.release = release.get_future().share();
    ASSERT_TRUE(holder.subscribe(cdevio, DeliveryImmediate, "test"));
    int key = 0;
    std::thread queuing([&] { cdevio.enqueue_event_for_runloop([] {}, &key, nullptr, "test::held"); });
    // From here the queuing thread is blocked inside its enqueue call, with the manager in use.
    holder.inside.get_future().wait();

    // Without this, the fixture would keep the manager alive until TearDown, on the test's thread.
    manager.reset();
    std::atomic<std::thread::id> resetter{};
    std::thread resetting([&] {
        resetter = std::this_thread::get_id();
        cdevio.reset();
    });
    // The reset must clear the facade's pointer while the other thread's call is still held open.
    while (cdevio.get_existing_impl())  // the facade lets go at once
        std::this_thread::yield();
    // Ending the queuing call frees its hold on the manager. The test expects the bus destructor
    // to run on the resetting thread.
    release.set_value();
    queuing.join();
    resetting.join();
    EXPECT_EQ(busDestroyedOn.load(), resetter.load());
}

TEST_F(RunLoopQueue, EventsFromManyThreadsRunOnceInOrderPerThread)
{
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::pair<int, int>> ran;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // All calls share one key pair and run on the test's thread during drain, so ran needs
            // no lock.
            for (int i = 0; i < kEach; ++i)
                cdevio.enqueue_event_for_runloop([&ran, t, i] { ran.emplace_back(t, i); }, &ran, nullptr, "t");
            ++done;
        });
    }
    // Draining while the producers still run exercises enqueue and run at the same time. The last
    // drain, after the joins, picks up anything left.
    while (done.load() < kThreads)
        pump->drain();
    for (auto& th : threads)
        th.join();
    pump->drain();
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    // Threads may interleave, but each thread's values must come out once each, as 0, 1, 2 and so
    // on.
    for (auto [t, i] : ran)
        EXPECT_EQ(i, next[t]++);
}

TEST(Facade, ForwardsToOneManagerMadeOnFirstUse)
{
    CDevio facade;
    // No manager exists until the first forwarded call, which here is swid.
    EXPECT_FALSE(facade.get_existing_impl());
    const std::uint32_t id = facade.swid();
    EXPECT_GE(id, 10u);
    EXPECT_LE(id, 14u);
    auto manager = facade.get_existing_impl();
    ASSERT_TRUE(manager);
    std::shared_ptr<IDeviceManager> asInterface = facade;
    EXPECT_EQ(asInterface.get(), static_cast<IDeviceManager*>(manager.get()));
    // Setting 0 gives back a value in the same 10 to 14 range, not 0.
    facade.swid(0);
    const std::uint32_t again = facade.swid();
    EXPECT_GE(again, 10u);
    EXPECT_LE(again, 14u);
    // The test expects 3, the low four bits of 0x23.
    facade.swid(0x23);
    EXPECT_EQ(facade.swid(), 3u);
    EXPECT_TRUE(facade.is_active());
    bool value = true;
    EXPECT_TRUE(facade.config_set(ConfigUsbDevices, true));
    EXPECT_TRUE(facade.config_get(ConfigUsbDevices, &value));
    EXPECT_TRUE(value);
    // An unknown config item fails with error 76.
    EXPECT_FALSE(facade.config_get(static_cast<ConfigItem>(9), &value));
    EXPECT_EQ(errcode, 76u);
    facade.shutdown();
}

TEST(Facade, AfterShutdownEveryOperationFailsWithError72)
{
    CDevio facade;
    auto before = facade.getimpl();
    ASSERT_TRUE(before);
    // The weak pointer shows that shutdown destroys the manager once no one else holds it.
    std::weak_ptr<DeviceManager> weak = before;
    before.reset();
    facade.shutdown();
    EXPECT_TRUE(weak.expired());

    setError(0);
    EXPECT_TRUE(facade.devices().empty());
    EXPECT_EQ(errcode, 72u);
    // After shutdown, swid answers 15 rather than failing.
    EXPECT_EQ(facade.swid(), 15u);
    EXPECT_FALSE(facade.is_active());
    bool value;
    setError(0);
    EXPECT_FALSE(facade.config_get(ConfigUsbDevices, &value));
    EXPECT_EQ(errcode, 72u);
    EXPECT_FALSE(facade.config_set(ConfigUsbDevices, true));
    EXPECT_FALSE(facade.connectToHardwareBusses());
    EXPECT_FALSE(facade.makeDevice(nullptr, BusTypeUsb, 0));
    EXPECT_FALSE(facade.manual_subscribe(nullptr, DeliveryImmediate));
    // Converting to the interface pointer gives null after shutdown.
    std::shared_ptr<IDeviceManager> asInterface = facade;
    EXPECT_FALSE(asInterface);
    EXPECT_FALSE(facade.getimpl());
    EXPECT_FALSE(facade.get_existing_impl());

    bool ran = false;
    // Queueing, running, removing, reporting and unsubscribing after shutdown must all return
    // quietly, and the queued call never runs.
    facade.enqueue_event_for_runloop([&] { ran = true; }, &ran, nullptr, "late");
    facade.call_event_from_runloop();
    facade.remove_runloop_events(nullptr, nullptr);
    facade.report_unreported_error("late");
    facade.manual_unsubscribe(nullptr);
    EXPECT_FALSE(ran);
    facade.shutdown();  // a second shutdown is harmless
}

TEST(Facade, ShutdownForDllKeepsTheQueueRunning)
{
    CDevio facade;
    ASSERT_TRUE(facade.getimpl());
    bool ran = false;
    facade.enqueue_event_for_runloop([&] { ran = true; }, &ran, nullptr, "queued");
    // shutdown_for_dll refuses ordinary operations with error 72 but keeps the manager and its
    // queue, so the event queued before it still runs.
    facade.shutdown_for_dll();
    bool value;
    setError(0);
    EXPECT_FALSE(facade.config_get(ConfigUsbDevices, &value));
    EXPECT_EQ(errcode, 72u);
    ASSERT_TRUE(facade.get_existing_impl());
    facade.call_event_from_runloop();
    EXPECT_TRUE(ran);
    facade.shutdown();
    // A full shutdown afterwards drops the manager.
    EXPECT_FALSE(facade.get_existing_impl());
}

TEST(Facade, DestructionWithoutShutdownReleasesTheManager)
{
    std::weak_ptr<DeviceManager> weak;
    bool ran = false;
    auto token = std::make_shared<int>(0);  // held by the queued call
    {
        CDevio facade;
        weak = facade.getimpl();
        // The lambda's copy of token raises its count to 2, so the count shows when the queued
        // call is freed.
        facade.enqueue_event_for_runloop([&ran, token] { ran = true; }, &ran, nullptr, "never");
        EXPECT_EQ(token.use_count(), 2);
    }
    // Leaving the block destroys the facade without a shutdown. The manager must go, and the
    // queued call must be freed without running.
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(ran) << "a queued call is dropped, never run, when the facade goes";
    EXPECT_EQ(token.use_count(), 1) << "and it is freed";
}

TEST(DeviceManagerErrors, UnreportedErrorCarriesTheRecord)
{
    struct Listener : Subscriber<IDeviceManager::UnreportedError> {
        std::string where;
        ErrorCode code = 0;
        std::string text;
        unsigned long sys = 0;
        int calls = 0;
        void onUnreportedError(const char* w, ErrorCode c, const char* t, unsigned long s) override
        {
            where = w;
            code = c;
            // A null text is stored as empty.
            text = t ? t : "";
            sys = s;
            ++calls;
        }
    };
    CDevio facade;
    auto manager = facade.getimpl();
    Listener listener;
    ASSERT_TRUE(listener.subscribe(manager, DeliveryImmediate));
    setError(0);
    // With errcode 0 there is nothing to report, so the listener is not called.
    facade.report_unreported_error("nothing pending");
    EXPECT_EQ(listener.calls, 0);
    setError(ErrAmbrelEnumeration, 9, "Ambrel device enumeration failed after max retry attempts");
    facade.report_unreported_error("AmbrelBus");
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(listener.where, "AmbrelBus");
    EXPECT_EQ(listener.code, 77u);
    EXPECT_EQ(listener.text, "Ambrel device enumeration failed after max retry attempts");
    EXPECT_EQ(listener.sys, 9u);
    // Reporting passes the record on but leaves errcode as it was.
    EXPECT_EQ(errcode, 77u);  // not cleared
    listener.unsubscribe(manager);
    facade.shutdown();
}

// The program shuts the facade down before exit; objects torn down later by
// static destruction that still reach for it get error 72, not freed state.
TEST(FacadeDeathTest, LateCallDuringStaticDestructionFailsCleanly)
{
    // The threadsafe style runs the child in a freshly executed test binary, so the static object
    // and the exit belong to that child alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct LateUser {
        ~LateUser()
        {
            setError(0);
            const bool empty = cdevio.devices().empty();
            // Both must hold: the late call returned an empty list with the shutdown error, and no
            // manager came back.
            const bool failed = errcode == ErrShutDown && !cdevio.get_existing_impl();
            // Queueing after shutdown must also return without reaching freed state.
            cdevio.enqueue_event_for_runloop([] {}, this, nullptr, "late");
            // _Exit skips any further static destruction, and the exit code carries the result: 3
            // when both checks held.
            std::_Exit(empty && failed ? 3 : 4);
        }
    };
    // The static is built inside the child, so its destructor runs during that child's static
    // destruction, after shutdown and exit(0).
    EXPECT_EXIT(
        {
            static LateUser late;
            ASSERT_TRUE(cdevio.getimpl());
            cdevio.shutdown();
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}
