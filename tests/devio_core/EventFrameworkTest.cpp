// Producer / Subscriber: subscription, delivery order, unsubscription and the
// lifetime rules that keep queued and immediate calls off dead subscribers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ErrorCode.h"
#include "Producer.h"
#include "RunLoopPump.h"

using namespace devio;
using devio_test::RunLoopTest;

namespace {

class ISource {
public:
    class Value {
    public:
        using Source = ISource;
        virtual ~Value() = default;
        virtual void onValue(int) {}
    };
    virtual ~ISource() = default;
};

// A source interface whose object is not a producer of Value.
class IOther {
public:
    virtual ~IOther() = default;
};
class NotAProducer : public ISource {};

class Source : public ISource, public Producer<ISource::Value> {
public:
    void fire(int v)
    {
        produce([v](ISource::Value* s) { s->onValue(v); }, "Source::Value::onValue");
    }

    bool refuse = false;
    int subscribeHooks = 0;
    int addedHooks = 0;
    int unsubscribeHooks = 0;

protected:
    bool on_subscribe(ISource::Value*) override
    {
        ++subscribeHooks;
        if (refuse)
            setError(ErrGeneric);
        return !refuse;
    }
    void on_subscription_added(ISource::Value*, Delivery) override { ++addedHooks; }
    void on_unsubscribe(ISource::Value*) override { ++unsubscribeHooks; }
};

struct Log {
    std::vector<std::pair<const void*, int>> calls;
};

class Recorder : public Subscriber<ISource::Value> {
public:
    explicit Recorder(Log* log = nullptr) : log_(log) {}
    void onValue(int v) override
    {
        seen.push_back(v);
        if (log_)
            log_->calls.emplace_back(this, v);
        if (onCall)
            onCall(this);
    }
    std::vector<int> seen;
    std::function<void(Recorder*)> onCall;

private:
    Log* log_;
};

class EventFramework : public RunLoopTest {};

}  // namespace

TEST_F(EventFramework, ProducerWithoutSubscribersDoesNothing)
{
    auto source = std::make_shared<Source>();
    EXPECT_EQ(source->subscriptions_total(), 0u);
    source->fire(1);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(pump->signals, 0);
}

TEST_F(EventFramework, ImmediateSubscribersRunBeforeQueuedOnesAreEnqueued)
{
    auto source = std::make_shared<Source>();
    Log log;
    Recorder now(&log), later(&log);
    ASSERT_TRUE(now.subscribe(source, DeliveryImmediate));
    ASSERT_TRUE(later.subscribe(source, DeliveryQueued));
    EXPECT_EQ(source->subscriptions_total(), 2u);

    // When the queued call is enqueued (and signalled) the immediate one has run.
    int seenAtSignal = -1;
    pump->signals = 0;
    struct Probe : Subscriber<IDeviceManager::RunLoopEvent> {
        Recorder* r;
        int* out;
        void onRunLoopEvent() override { *out = static_cast<int>(r->seen.size()); }
    } probe;
    probe.r = &now;
    probe.out = &seenAtSignal;
    ASSERT_TRUE(probe.subscribe(cdevio, DeliveryImmediate));

    source->fire(7);
    EXPECT_EQ(now.seen, std::vector<int>{7});
    EXPECT_TRUE(later.seen.empty());
    EXPECT_EQ(seenAtSignal, 1);
    EXPECT_EQ(pump->drain(), 1);
    EXPECT_EQ(later.seen, std::vector<int>{7});
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].first, &now);
}

TEST_F(EventFramework, ImmediateSubscribersAreCalledInPointerOrder)
{
    auto source = std::make_shared<Source>();
    Log log;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < 12; ++i) {  // more than fit in the stack snapshot
        recorders.push_back(std::make_unique<Recorder>(&log));
        ASSERT_TRUE(recorders.back()->subscribe(source, DeliveryImmediate));
    }
    source->fire(3);
    ASSERT_EQ(log.calls.size(), 12u);
    for (std::size_t i = 1; i < log.calls.size(); ++i)
        EXPECT_LT(log.calls[i - 1].first, log.calls[i].first);
}

TEST_F(EventFramework, SecondSubscribeToTheSameSourceChangesNothing)
{
    auto source = std::make_shared<Source>();
    Recorder r;
    ASSERT_TRUE(r.subscribe(source, DeliveryImmediate));
    EXPECT_TRUE(r.subscribe(source, DeliveryQueued));
    EXPECT_EQ(source->subscriptions_total(), 1u);
    EXPECT_EQ(source->subscribeHooks, 1);
    source->fire(1);
    EXPECT_EQ(r.seen, std::vector<int>{1});  // delivered at once, nothing queued
    EXPECT_EQ(pending(), 0u);
}

TEST_F(EventFramework, SubscribeToSomethingThatIsNotAProducerFails)
{
    Recorder r;
    std::shared_ptr<ISource> cases[] = {nullptr, std::make_shared<NotAProducer>()};
    for (auto& source : cases) {
        setError(0);
        EXPECT_FALSE(r.subscribe(source, DeliveryImmediate));
        EXPECT_EQ(errcode, 43u);
        EXPECT_STREQ(errcode_str, "dynamic pointer cast in subscribe failed");
        EXPECT_EQ(errcode_sys, 0u);
        r.unsubscribe(source);  // no effect, no error
    }
}

TEST_F(EventFramework, RefusedSubscriptionIsRecordedNowhere)
{
    auto source = std::make_shared<Source>();
    source->refuse = true;
    Recorder r;
    EXPECT_FALSE(r.subscribe(source, DeliveryImmediate));
    EXPECT_EQ(errcode, 1u);  // the hook's error stays
    EXPECT_EQ(source->addedHooks, 0);
    source->fire(1);
    EXPECT_TRUE(r.seen.empty());
    // The subscriber did not record the producer: a later subscribe really subscribes.
    source->refuse = false;
    EXPECT_TRUE(r.subscribe(source, DeliveryImmediate));
    source->fire(2);
    EXPECT_EQ(r.seen, std::vector<int>{2});
}

TEST_F(EventFramework, OtherDeliveryValuesSubscribeNothingUntilUnsubscribed)
{
    auto source = std::make_shared<Source>();
    Recorder r;
    EXPECT_TRUE(r.subscribe(source, static_cast<Delivery>(7)));
    EXPECT_EQ(source->subscribeHooks, 0);
    EXPECT_EQ(source->subscriptions_total(), 0u);
    EXPECT_TRUE(r.subscribe(source, DeliveryImmediate));  // already recorded: no effect
    source->fire(1);
    EXPECT_TRUE(r.seen.empty());
    r.unsubscribe(source);
    EXPECT_TRUE(r.subscribe(source, DeliveryImmediate));
    source->fire(2);
    EXPECT_EQ(r.seen, std::vector<int>{2});
}

TEST_F(EventFramework, ManualUnsubscribeFromBothSetsRunsHookTwiceAndDiscardsQueued)
{
    auto source = std::make_shared<Source>();
    Recorder r;
    ASSERT_TRUE(source->manual_subscribe(&r, DeliveryImmediate));
    ASSERT_TRUE(source->manual_subscribe(&r, DeliveryQueued));
    EXPECT_EQ(source->subscriptions_total(), 2u);
    source->fire(5);
    EXPECT_EQ(r.seen, std::vector<int>{5});
    EXPECT_EQ(pending(), 1u);
    source->manual_unsubscribe(&r);
    EXPECT_EQ(source->unsubscribeHooks, 2);
    EXPECT_EQ(pending(), 0u);
    pump->drain();
    EXPECT_EQ(r.seen, std::vector<int>{5});
    source->manual_unsubscribe(&r);  // neither set: ignored
    EXPECT_EQ(source->unsubscribeHooks, 2);
}

TEST_F(EventFramework, UnsubscribingFromOneProducerKeepsOtherRecordsInOrder)
{
    auto a = std::make_shared<Source>();
    auto b = std::make_shared<Source>();
    Log log;
    Recorder r(&log), other(&log);
    ASSERT_TRUE(r.subscribe(a, DeliveryQueued));
    ASSERT_TRUE(r.subscribe(b, DeliveryQueued));
    ASSERT_TRUE(other.subscribe(a, DeliveryQueued));
    a->fire(1);
    b->fire(2);
    a->fire(3);
    b->fire(4);
    EXPECT_EQ(pending(), 6u);
    r.unsubscribe(a);
    EXPECT_EQ(pending(), 4u);
    pump->drain();
    EXPECT_EQ(r.seen, (std::vector<int>{2, 4}));
    EXPECT_EQ(other.seen, (std::vector<int>{1, 3}));
}

// A destroyed subscriber loses its queued calls, whether the producer that
// queued them is alive or gone (a call run on it would be a use after free).
TEST_F(EventFramework, DestroyedSubscriberLosesQueuedCallsFromLivingAndDeadProducers)
{
    auto living = std::make_shared<Source>();
    auto dying = std::make_shared<Source>();
    auto doomed = std::make_unique<Recorder>();
    Recorder survivor;
    ASSERT_TRUE(doomed->subscribe(living, DeliveryQueued));
    ASSERT_TRUE(doomed->subscribe(dying, DeliveryQueued));
    ASSERT_TRUE(survivor.subscribe(dying, DeliveryQueued));
    living->fire(1);
    dying->fire(2);
    dying.reset();  // its calls stay queued
    EXPECT_EQ(pending(), 3u);
    doomed.reset();
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(living->subscriptions_total(), 0u);
    pump->drain();
    EXPECT_EQ(survivor.seen, std::vector<int>{2});  // calls of a dead producer still reach living subscribers
}

TEST_F(EventFramework, HandlerMayUnsubscribeItselfOrALaterSubscriber)
{
    auto source = std::make_shared<Source>();
    auto first = std::make_unique<Recorder>();
    auto second = std::make_unique<Recorder>();
    auto third = std::make_unique<Recorder>();
    std::vector<Recorder*> sorted{first.get(), second.get(), third.get()};
    std::sort(sorted.begin(), sorted.end());
    for (Recorder* r : sorted)
        ASSERT_TRUE(r->subscribe(source, DeliveryImmediate));

    // The lowest one unsubscribes itself and the highest one.
    Recorder* low = sorted[0];
    Recorder* high = sorted[2];
    low->onCall = [&](Recorder* self) {
        self->unsubscribe(source);
        high->unsubscribe(source);
    };
    source->fire(1);
    EXPECT_EQ(low->seen, std::vector<int>{1});
    EXPECT_EQ(sorted[1]->seen, std::vector<int>{1});
    EXPECT_TRUE(high->seen.empty());
    source->fire(2);
    EXPECT_EQ(low->seen, std::vector<int>{1});
    EXPECT_EQ(sorted[1]->seen, (std::vector<int>{1, 2}));
    EXPECT_TRUE(high->seen.empty());
}

TEST_F(EventFramework, HandlerMayDestroyAnotherSubscriber)
{
    auto source = std::make_shared<Source>();
    auto a = std::make_unique<Recorder>();
    auto b = std::make_unique<Recorder>();
    Recorder* low = std::min(a.get(), b.get());
    std::unique_ptr<Recorder>& highOwner = low == a.get() ? b : a;
    ASSERT_TRUE(a->subscribe(source, DeliveryImmediate));
    ASSERT_TRUE(b->subscribe(source, DeliveryImmediate));
    low->onCall = [&](Recorder*) { highOwner.reset(); };
    source->fire(1);  // under ASan a call on the destroyed one would fail here
    EXPECT_FALSE(highOwner);
    EXPECT_EQ(source->subscriptions_total(), 1u);
}

TEST_F(EventFramework, HandlerMayProduceAgainOnTheSameProducer)
{
    auto source = std::make_shared<Source>();
    Recorder r;
    ASSERT_TRUE(r.subscribe(source, DeliveryImmediate));
    r.onCall = [&](Recorder* self) {
        if (self->seen.size() < 3)
            source->fire(static_cast<int>(self->seen.size()) + 1);
    };
    source->fire(1);
    EXPECT_EQ(r.seen, (std::vector<int>{1, 2, 3}));
}

TEST_F(EventFramework, EmptyCallIsIgnored)
{
    auto source = std::make_shared<Source>();
    Recorder now, later;
    ASSERT_TRUE(now.subscribe(source, DeliveryImmediate));
    ASSERT_TRUE(later.subscribe(source, DeliveryQueued));
    EXPECT_NO_THROW(source->produce(nullptr, "Source::Value::onValue"));
    EXPECT_EQ(pending(), 0u);
    EXPECT_NO_THROW(cdevio.enqueue_event_for_runloop(nullptr, &later, nullptr, "empty"));
    EXPECT_EQ(pending(), 0u);
    EXPECT_NO_THROW(pump->drain());
}

// The producer's destruction forgets its subscribers but leaves the calls it
// queued; the subscriber goes on with other producers.
TEST_F(EventFramework, DestroyingTheProducerLeavesSubscribersSound)
{
    auto source = std::make_shared<Source>();
    Recorder r;
    ASSERT_TRUE(r.subscribe(source, DeliveryQueued));
    source->fire(1);
    source.reset();
    EXPECT_EQ(pending(), 1u);
    pump->drain();
    EXPECT_EQ(r.seen, (std::vector<int>{1}));

    auto next = std::make_shared<Source>();
    ASSERT_TRUE(r.subscribe(next, DeliveryImmediate));
    next->fire(2);
    EXPECT_EQ(r.seen, (std::vector<int>{1, 2}));
    r.unsubscribe(next);
    EXPECT_EQ(next->subscriptions_total(), 0u);
}

// A queued call already taken off the queue runs on the run-loop thread while
// a worker destroys its subscriber: the destruction waits for the call.
TEST_F(EventFramework, SubscriberDestroyedOnAWorkerWhileItsQueuedCallRuns)
{
    auto source = std::make_shared<Source>();
    std::atomic<bool> destroying{false};
    std::atomic<bool> handlerDone{false};
    struct Slow : Subscriber<ISource::Value> {
        // Its handlers may run on another thread: it leaves before they are gone.
        ~Slow() override { unsubscribe(source); }
        std::shared_ptr<Source> source;
        std::atomic<bool> running{false};
        std::atomic<bool>* destroying = nullptr;
        std::atomic<bool>* handlerDone = nullptr;
        int value = 0;  // written last: a use after free if the object is already gone
        void onValue(int v) override
        {
            running = true;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!destroying->load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the destructor runs meanwhile
            value = v;
            *handlerDone = true;
        }
    };
    auto* slow = new Slow;
    slow->destroying = &destroying;
    slow->handlerDone = &handlerDone;
    slow->source = source;
    ASSERT_TRUE(slow->subscribe(source, DeliveryQueued));
    source->fire(5);
    std::atomic<bool> waitedForTheCall{false};
    std::thread worker([&] {
        while (!slow->running.load())
            std::this_thread::yield();
        destroying = true;
        delete slow;
        waitedForTheCall = handlerDone.load();
    });
    pump->drain();
    worker.join();
    EXPECT_TRUE(waitedForTheCall.load());
}

// On the thread that runs it, a queued call may end its own subscription
// (which discards its other queued calls) without waiting for itself.
TEST_F(EventFramework, QueuedHandlerMayUnsubscribeItself)
{
    auto source = std::make_shared<Source>();
    Recorder r;
    r.onCall = [&](Recorder* self) { self->unsubscribe(source); };
    ASSERT_TRUE(r.subscribe(source, DeliveryQueued));
    source->fire(1);
    source->fire(2);
    pump->drain();
    EXPECT_EQ(r.seen, (std::vector<int>{1}));
    EXPECT_EQ(pending(), 0u);
}

// Worker thread produces while the main thread unsubscribes: once unsubscribe
// has returned the handler is never called again.
TEST_F(EventFramework, ProduceOnWorkerWhileMainUnsubscribes)
{
    auto source = std::make_shared<Source>();
    for (int round = 0; round < 50; ++round) {
        struct Watch : Subscriber<ISource::Value> {
            std::atomic<bool> gone{false};
            std::atomic<int> late{0};
            std::atomic<int> calls{0};
            void onValue(int) override
            {
                ++calls;
                if (gone.load())
                    ++late;
            }
        };
        auto watch = std::make_unique<Watch>();
        ASSERT_TRUE(watch->subscribe(source, DeliveryImmediate));
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            while (!stop.load())
                source->fire(1);
        });
        while (watch->calls.load() < 3)
            std::this_thread::yield();
        watch->unsubscribe(source);
        watch->gone = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop = true;
        worker.join();
        EXPECT_EQ(watch->late.load(), 0);
    }
}

// A worker keeps queueing events for a subscriber that the main thread
// destroys: nothing queued before or during the destruction runs afterwards.
TEST_F(EventFramework, QueuedSubscriberDestroyedWhileWorkerProduces)
{
    auto source = std::make_shared<Source>();
    Recorder keeper;  // keeps the queue busy with calls that must survive
    ASSERT_TRUE(keeper.subscribe(source, DeliveryQueued));
    for (int round = 0; round < 20; ++round) {
        auto doomed = std::make_unique<Recorder>();
        ASSERT_TRUE(doomed->subscribe(source, DeliveryQueued));
        std::atomic<bool> stop{false};
        std::atomic<int> fired{0};
        std::thread worker([&] {
            while (!stop.load()) {
                source->fire(1);
                ++fired;
            }
        });
        while (fired.load() < 20)
            std::this_thread::yield();
        pump->drainSoFar();
        doomed.reset();  // a call run on it after this is a use after free
        pump->drainSoFar();
        stop = true;
        worker.join();
        pump->drain();
    }
    EXPECT_FALSE(keeper.seen.empty());
}
