#include "pevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace neosmart;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How long what surely happens may take on a loaded machine; a wait ends once it has happened.
constexpr uint64_t kSurelyMs = 30000;

// Polls until the condition holds or kSurelyMs have passed.
template <typename Condition>
bool Eventually(Condition condition)
{
    const auto end = Clock::now() + milliseconds(kSurelyMs);
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Waits until `count` multiple waits are registered on the event (and so, if
// it is the last event they list, blocked or about to block).
bool Registered(neosmart_event_t event, size_t count = 1)
{
    return Eventually([&] { return pevents_testing::WaitingRegistrations(event) == count; });
}

// Owns a set of events for one test.
struct Events {
    explicit Events(std::initializer_list<bool> manualResets)
    {
        for (bool manual : manualResets)
            list.push_back(CreateEvent(manual, false));
    }
    ~Events()
    {
        for (auto event : list)
            if (event)
                DestroyEvent(event);
    }
    neosmart_event_t operator[](size_t i) const { return list[i]; }
    void Destroy(size_t i)
    {
        DestroyEvent(list[i]);
        list[i] = nullptr;
    }
    std::vector<neosmart_event_t> list;
};

}  // namespace

TEST(Pevents, ManualResetStaysSetUntilReset)
{
    auto event = CreateEvent(true, true);
    EXPECT_EQ(WaitForEvent(event, 0), 0);
    EXPECT_EQ(WaitForEvent(event, WAIT_INFINITE), 0);
    EXPECT_EQ(WaitForEvent(event, 0), 0);
    ResetEvent(event);
    EXPECT_EQ(WaitForEvent(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WAIT_TIMEOUT, 60);
    DestroyEvent(event);
}

TEST(Pevents, AutoResetIsConsumedByOneWait)
{
    auto event = CreateEvent(false, false);
    SetEvent(event);
    SetEvent(event);  // setting a set event changes nothing
    EXPECT_EQ(WaitForEvent(event, 0), 0);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForEvent(event, 30), WAIT_TIMEOUT);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(30));
    EXPECT_LT(waited, milliseconds(kSurelyMs));
    DestroyEvent(event);

    auto initiallySet = CreateEvent(false, true);
    EXPECT_EQ(WaitForEvent(initiallySet, 0), 0);
    EXPECT_EQ(WaitForEvent(initiallySet, 0), WAIT_TIMEOUT);
    DestroyEvent(initiallySet);
}

TEST(Pevents, AutoResetReleasesOneWaiterPerSet)
{
    Events events({false});
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(WaitForEvent(events[0], WAIT_INFINITE), 0);
            ++released;
        });
    std::this_thread::sleep_for(milliseconds(20));
    for (int expected = 1; expected <= 3; ++expected) {
        SetEvent(events[0]);
        EXPECT_TRUE(Eventually([&] { return released == expected; }));
        std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(released, expected);
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(WaitForEvent(events[0], 0), WAIT_TIMEOUT);
}

TEST(Pevents, ManualResetReleasesEveryWaiter)
{
    Events events({true});
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(WaitForEvent(events[0], kSurelyMs), 0);
            ++released;
        });
    // One multiple wait as well.
    std::atomic<int> index{-2};
    waiters.emplace_back([&] {
        int i = -2;
        auto list = events.list;
        EXPECT_EQ(WaitForMultipleEvents(list.data(), 1, false, kSurelyMs, i), 0);
        index = i;
    });
    ASSERT_TRUE(Registered(events[0]));
    SetEvent(events[0]);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released, 3);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(WaitForEvent(events[0], 0), 0);
}

TEST(Pevents, WaitAnyAnswersTheIndex)
{
    Events events({false, false, false});
    int index = -2;
    std::thread waiter([&] { EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 3, false, kSurelyMs, index), 0); });
    ASSERT_TRUE(Registered(events[2]));
    SetEvent(events[2]);
    waiter.join();
    EXPECT_EQ(index, 2);
    // The auto-reset event was consumed by the wait.
    EXPECT_EQ(WaitForEvent(events[2], 0), WAIT_TIMEOUT);

    // Both set beforehand: index 0, and only the first is consumed.
    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 3, false, 0, index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(WaitForEvent(events[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForEvent(events[1], 0), 0);
}

TEST(Pevents, WaitAnyTimesOut)
{
    Events events({false, true});
    int index = 5;
    EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 2, false, 0, index), WAIT_TIMEOUT);
    EXPECT_EQ(index, -1);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 2, false, 30, index), WAIT_TIMEOUT);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(index, -1);
    EXPECT_GE(waited, milliseconds(30));
    EXPECT_LT(waited, milliseconds(kSurelyMs));
    // Registrations of the expired waits are dropped by a later set.
    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForEvent(events[0], 0), 0);
    EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 2, false, 0, index), 0);
    EXPECT_EQ(index, 1);
}

TEST(Pevents, MultipleWaitTakesAutoResetBeforeSingleWait)
{
    Events events({false, false});
    std::atomic<int> single{-1};
    std::atomic<int> multiple{-1};
    std::thread singleWaiter([&] { single = WaitForEvent(events[0], 300); });
    std::thread multipleWaiter([&] {
        int index = -2;
        auto list = events.list;
        WaitForMultipleEvents(list.data(), 2, false, kSurelyMs, index);
        multiple = index;
    });
    // The set comes once the multiple wait is registered on both events.
    ASSERT_TRUE(Registered(events[1]));
    SetEvent(events[0]);
    multipleWaiter.join();
    EXPECT_EQ(multiple, 0);
    singleWaiter.join();
    EXPECT_EQ(single, WAIT_TIMEOUT);
}

TEST(Pevents, WaitAll)
{
    Events events({true, false});
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        auto list = events.list;
        result = WaitForMultipleEvents(list.data(), 2, true, kSurelyMs);
    });
    ASSERT_TRUE(Registered(events[1]));
    SetEvent(events[0]);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(result, -1);
    SetEvent(events[1]);
    waiter.join();
    EXPECT_EQ(result, 0);

    ResetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 2, true, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 2, true, 0), WAIT_TIMEOUT);
    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 2, true, 0), 0);
}

TEST(Pevents, EventDestroyedWhileOthersWait)
{
    // A waiter on [A, B]: A goes away, B still releases it.
    {
        Events events({false, false});
        int index = -2;
        std::thread waiter([&, list = events.list]() mutable {
            EXPECT_EQ(WaitForMultipleEvents(list.data(), 2, false, kSurelyMs, index), 0);
        });
        // Destroyed once the wait is registered on both.
        ASSERT_TRUE(Registered(events[1]));
        events.Destroy(0);
        SetEvent(events[1]);
        waiter.join();
        EXPECT_EQ(index, 1);
    }
    // Events destroyed after waits on them ended, fired or timed out.
    {
        Events events({true, false, false});
        int index = -2;
        std::thread waiter([&, list = events.list]() mutable {
            EXPECT_EQ(WaitForMultipleEvents(list.data(), 3, false, kSurelyMs, index), 0);
        });
        ASSERT_TRUE(Registered(events[2]));
        SetEvent(events[2]);
        waiter.join();
        EXPECT_EQ(index, 2);
        EXPECT_EQ(WaitForMultipleEvents(events.list.data(), 2, false, 5), WAIT_TIMEOUT);
        events.Destroy(0);
        events.Destroy(1);
    }
    // Destroyed while a wait still holds a registration and waits on. The
    // wait's time must not run out before both are destroyed: an attempt a
    // loaded machine held up past it proves nothing and is made again.
    bool destroyedWhileWaiting = false;
    for (int attempt = 0; attempt < 10 && !destroyedWhileWaiting; ++attempt) {
        Events events({false, false});
        std::atomic<int> result{-1};
        std::thread waiter(
            [&, list = events.list]() mutable { result = WaitForMultipleEvents(list.data(), 2, false, 300); });
        EXPECT_TRUE(Eventually([&] { return pevents_testing::WaitingRegistrations(events[1]) == 1 || result != -1; }));
        events.Destroy(0);
        events.Destroy(1);
        destroyedWhileWaiting = result == -1;
        waiter.join();
        EXPECT_EQ(result, WAIT_TIMEOUT);
    }
    EXPECT_TRUE(destroyedWhileWaiting);
}

TEST(Pevents, TestOnlyWaitSeesSetEventWhileMutexIsBusy)
{
    auto event = CreateEvent(true, true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&] {
            while (!stop)
                SetEvent(event);
        });
    int notSet = 0;
    for (int i = 0; i < 20000; ++i)
        if (WaitForEvent(event, 0) != 0)
            ++notSet;
    stop = true;
    for (auto& t : busy)
        t.join();
    EXPECT_EQ(notSet, 0);
    DestroyEvent(event);
}

TEST(Pevents, PingPongLosesNoWakeUp)
{
    Events events({false, false});
    const int rounds = 2000;
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            int index = -1;
            auto list = std::vector<neosmart_event_t>{events[0]};
            ASSERT_EQ(WaitForMultipleEvents(list.data(), 1, false, kSurelyMs, index), 0);
            SetEvent(events[1]);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        SetEvent(events[0]);
        ASSERT_EQ(WaitForEvent(events[1], kSurelyMs), 0);
    }
    other.join();
}

// Waits that list the same events in different orders (and one event twice)
// while other threads set them: nothing deadlocks and every wait ends.
TEST(Pevents, CrossedMultipleWaitsWithSetters)
{
    Events events({false, true});
    const auto a = events[0];
    const auto b = events[1];
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    auto waiter = [&](std::vector<neosmart_event_t> list) {
        for (int i = 0; i < 100; ++i) {
            int index = -2;
            const int result = WaitForMultipleEvents(list.data(), int(list.size()), false, 2, index);
            EXPECT_TRUE(result == WAIT_TIMEOUT ? index == -1 : index >= 0 && index < int(list.size()));
            if (i % 3 == 0)
                ResetEvent(b);
        }
        ++finished;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(waiter, std::vector<neosmart_event_t>{a, b});
    threads.emplace_back(waiter, std::vector<neosmart_event_t>{b, a});
    threads.emplace_back(waiter, std::vector<neosmart_event_t>{a, a, b});
    for (auto event : {a, b})
        threads.emplace_back([&, event] {
            while (!stop) {
                SetEvent(event);
                std::this_thread::yield();
            }
        });
    EXPECT_TRUE(Eventually([&] { return finished == 3; }));
    stop = true;
    for (auto& t : threads)
        t.join();
}
