// Timer: one event per start after 2 x (ms / 2), cancellation, restarts, and
// control from other threads and from the timer's own handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RunLoopPump.h"
#include "Timer.h"

using namespace devio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Counter : public Subscriber<ITimer::TimerEvent> {
public:
    void onTimerEvent(int id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(id);
        at.push_back(Clock::now());
        if (onEvent)
            onEvent();
        cv.notify_all();
    }
    // Roomy: under ThreadSanitizer on a loaded machine each start's thread can
    // take a long while to be created and run; the wait ends at the event.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return ids.size() >= n; });
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> ids;
    std::vector<Clock::time_point> at;
    std::function<void()> onEvent;
};

long long msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

TEST(Timer, FiresOnceAfterTwiceHalfThePeriod)
{
    struct Case {
        int ms;
        long long atLeast;
    };
    for (Case c : {Case{40, 40}, Case{41, 40}, Case{1, 0}}) {
        Counter counter;
        auto timer = std::make_shared<Timer>(7);
        ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
        const auto started = Clock::now();
        ASSERT_TRUE(timer->start(c.ms));
        ASSERT_TRUE(counter.waitFor(1)) << c.ms;
        EXPECT_GE(msSince(started, counter.at[0]), c.atLeast) << c.ms;
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(counter.ids, std::vector<int>{7});
    }
}

TEST(Timer, StopCancelsAndRestartMovesTheEvent)
{
    // Each attempt's calls must come before the period they cancel or move has
    // run out; one that a loaded machine held up past it proves nothing and is
    // made again. A stop ends the thread of the period before it returns, so
    // what must not come is checked right after it.
    constexpr int kFirst = 600, kMoved = 900;
    for (int attempt = 0; attempt < 20; ++attempt) {
        Counter counter;
        auto timer = std::make_shared<Timer>(1);
        ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
        EXPECT_TRUE(timer->stop());  // never ran

        auto started = Clock::now();
        timer->start(kFirst);
        EXPECT_TRUE(timer->stop());
        if (msSince(started, Clock::now()) >= kFirst)
            continue;
        EXPECT_EQ(counter.count(), 0u);

        // The restart replaces the running period: the event comes a whole new
        // period after it, and the first period's never does (it would come first).
        started = Clock::now();
        timer->start(kFirst);
        const auto restarted = Clock::now();
        timer->start(kMoved);
        if (msSince(started, Clock::now()) >= kFirst)
            continue;
        ASSERT_TRUE(counter.waitFor(1));
        EXPECT_GE(msSince(restarted, counter.at[0]), kMoved);
        EXPECT_EQ(counter.count(), 1u);
        return;
    }
    FAIL() << "no attempt made its calls before the periods ran out";
}

TEST(Timer, StartIfInactiveLeavesTheFirstHalfAlone)
{
    // The calls must fall in the first half of the period and past it; an
    // attempt whose pauses a loaded machine stretched out of those halves
    // proves nothing and is made again.
    constexpr int kPeriod = 1000, kHalf = kPeriod / 2;
    for (int attempt = 0; attempt < 20; ++attempt) {
        Counter counter;
        auto timer = std::make_shared<Timer>(2);
        ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
        const auto started = Clock::now();
        EXPECT_TRUE(timer->start_if_inactive(kPeriod));  // never ran: starts
        const auto startReturned = Clock::now();         // the timer started at some point between the two
        std::this_thread::sleep_for(40ms);
        const bool early = timer->start_if_inactive(kPeriod);
        if (msSince(started, Clock::now()) >= kHalf)
            continue;
        EXPECT_FALSE(early);
        std::this_thread::sleep_until(started + std::chrono::milliseconds(kHalf + 100));  // past half time
        const auto restarted = Clock::now();
        const bool late = timer->start_if_inactive(kPeriod);
        // Past half time only if the timer started no later than the first call returned.
        if (msSince(startReturned, restarted) < kHalf || msSince(started, Clock::now()) >= kPeriod ||
            counter.count() > 0)
            continue;
        EXPECT_TRUE(late);
        ASSERT_TRUE(counter.waitFor(1));
        EXPECT_GE(msSince(restarted, counter.at[0]), kPeriod);
        EXPECT_GE(msSince(started, counter.at[0]), kHalf + 100 + kPeriod);
        EXPECT_TRUE(timer->start_if_inactive(20));  // fired: inactive again
        EXPECT_TRUE(counter.waitFor(2));
        return;
    }
    FAIL() << "no attempt kept its calls in the halves of the period";
}

TEST(Timer, DestroyedWhileWaitingProducesNothing)
{
    // The reset must come before the period runs out (an attempt a loaded
    // machine held up past it proves nothing). The destruction ends the
    // thread of the period before it returns: nothing can come after it.
    constexpr int kPeriod = 600;
    for (int attempt = 0; attempt < 20; ++attempt) {
        Counter counter;
        auto timer = std::make_shared<Timer>(3);
        ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
        const auto started = Clock::now();
        timer->start(kPeriod);
        timer.reset();
        if (msSince(started, Clock::now()) >= kPeriod)
            continue;
        EXPECT_EQ(counter.count(), 0u);
        return;
    }
    FAIL() << "no attempt destroyed the timer before its period ran out";
}

TEST(Timer, StopWaitsForAnEventBeingProduced)
{
    Counter counter;
    auto timer = std::make_shared<Timer>(4);
    ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
    std::atomic<bool> inHandler{false}, handlerDone{false};
    counter.onEvent = [&] {
        inHandler = true;
        std::this_thread::sleep_for(40ms);
        handlerDone = true;
    };
    timer->start(2);
    while (!inHandler.load())
        std::this_thread::yield();
    timer->stop();
    EXPECT_TRUE(handlerDone.load());
}

TEST(Timer, QueuedSubscriberGetsTheEventOnTheRunLoop)
{
    cdevio.reset();
    devio_test::RunLoopPump pump;
    ASSERT_TRUE(pump.attach());
    Counter counter;
    auto timer = std::make_shared<Timer>(5);
    ASSERT_TRUE(counter.subscribe(timer, DeliveryQueued));
    timer->start(10);
    const auto deadline = Clock::now() + 30s;
    while (pump.signals.load() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_NE(pump.signals.load(), 0u);
    EXPECT_EQ(counter.count(), 0u);  // waits for the run loop
    pump.drain();
    EXPECT_EQ(counter.ids, std::vector<int>{5});
    timer.reset();
    cdevio.reset();
}

// A handler on the timer's own thread stops it, restarts it, or drops the last
// reference: none of these may join the running thread or deadlock.
TEST(TimerOwnHandler, StopsItsTimer)
{
    Counter counter;
    auto timer = std::make_shared<Timer>(1);
    ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
    counter.onEvent = [&] { EXPECT_TRUE(timer->stop()); };
    timer->start(4);
    ASSERT_TRUE(counter.waitFor(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter.count(), 1u);
    timer->stop();  // joins the worker that stopped itself
}

TEST(TimerOwnHandler, RestartsItsTimer)
{
    Counter counter;
    auto timer = std::make_shared<Timer>(1);
    ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
    counter.onEvent = [&] {
        if (counter.ids.size() < 3)
            EXPECT_TRUE(timer->start(4));
        else
            EXPECT_TRUE(timer->start_if_inactive(4));  // fired: restarts as well
    };
    timer->start(4);
    ASSERT_TRUE(counter.waitFor(5));
    timer->stop();
    const std::size_t n = counter.count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter.count(), n);
}

TEST(TimerOwnHandler, DropsTheLastReference)
{
    Counter counter;
    auto timer = std::make_shared<Timer>(1);
    std::weak_ptr<Timer> weak = timer;
    ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
    std::shared_ptr<Timer> owned = std::move(timer);
    counter.onEvent = [&] { owned.reset(); };
    weak.lock()->start(4);
    ASSERT_TRUE(counter.waitFor(1));
    const auto deadline = Clock::now() + 30s;
    while (!weak.expired() && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
}

TEST(TimerThreads, StartAndStopFromSeveralThreads)
{
    Counter counter;
    auto timer = std::make_shared<Timer>(9);
    ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            timer->start(i % 3);
            std::this_thread::yield();
            timer->stop();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            timer->start_if_inactive(2);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
            timer->stop();
    });
    for (auto& t : threads)
        t.join();
    timer->stop();
    const std::size_t n = counter.count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter.count(), n);  // nothing after the last stop
}

TEST(TimerThreads, StoppedFromAnotherThreadWhileItsHandlerRestartsIt)
{
    Counter counter;
    auto timer = std::make_shared<Timer>(1);
    ASSERT_TRUE(counter.subscribe(timer, DeliveryImmediate));
    counter.onEvent = [&] { timer->start(2); };
    timer->start(2);
    std::thread stopper([&] {
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(1ms);
            timer->stop();
            timer->start(2);
        }
        timer->stop();
    });
    stopper.join();
    const std::size_t n = counter.count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter.count(), n);
}
