#pragma once
// The event framework: every event source of the library is a Producer<E> of
// its event interfaces E, every receiver a Subscriber<E>.
//
// An event interface is a small class with one virtual handler per event kind,
// each with an empty default body, nested in the interface of its source, and
// naming that source interface as `Source`:
//
//     class ITimer {
//     public:
//         class TimerEvent {
//         public:
//             using Source = ITimer;
//             virtual ~TimerEvent() = default;
//             virtual void onTimerEvent(int timerId) {}
//         };
//         ...
//     };
//
// Subscriber<E>::subscribe takes a std::shared_ptr<E::Source>; the source
// object must also derive from Producer<E>.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ErrorCode.h"

namespace devio {

// How a subscriber wants its events. Values other than 0 and 1 are accepted
// and subscribe nothing.
enum Delivery : int {
    DeliveryQueued = 0,     // packed into a call and run later by call_event_from_runloop
    DeliveryImmediate = 1,  // called at once on the producing thread
};

namespace detail {
// The run-loop queue of the process-wide facade (cdevio); defined with it.
void runloop_enqueue(std::function<void()> handler, void* subscriberKey, void* producerSetKey,
                     const std::string& label);
// Null keys match any record; both null discards everything.
void runloop_remove(void* subscriberKey, void* producerSetKey);
void trace_empty_call(const std::string& label);

// A copy of a subscriber set that lives on the stack for the usual handful of
// subscribers.
template <class T>
class Snapshot {
public:
    explicit Snapshot(const std::set<T*>& set)
    {
        size_ = set.size();
        if (size_ > kInline) {
            heap_.assign(set.begin(), set.end());
        } else {
            std::size_t i = 0;
            for (T* p : set)
                inline_[i++] = p;
        }
    }
    T* const* begin() const { return size_ > kInline ? heap_.data() : inline_; }
    T* const* end() const { return begin() + size_; }

private:
    static constexpr std::size_t kInline = 8;
    T* inline_[kInline];
    std::vector<T*> heap_;
    std::size_t size_;
};
}  // namespace detail

template <class E>
class Producer {
public:
    using Call = std::function<void(E*)>;

    Producer() = default;
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Forgets the subscribers; calls queued earlier stay queued.
    virtual ~Producer() = default;

    // Adds a subscriber for one delivery. True when subscribed (or already
    // subscribed with that delivery, or the delivery is neither 0 nor 1); false
    // when on_subscribe refused it (its last error stays).
    virtual bool manual_subscribe(E* subscriber, Delivery delivery)
    {
        if (delivery != DeliveryQueued && delivery != DeliveryImmediate)
            return true;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (setFor(delivery).count(subscriber))
                return true;
        }
        if (!on_subscribe(subscriber))
            return false;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        setFor(delivery).insert(subscriber);
        on_subscription_added(subscriber, delivery);
        return true;
    }

    // Removes the subscriber from both deliveries and discards the events this
    // producer queued for it. Once it returns, produce does not call the
    // subscriber again.
    virtual void manual_unsubscribe(E* subscriber)
    {
        bool found;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            found = immediate_.erase(subscriber) != 0;
        }
        if (found)
            on_unsubscribe(subscriber);
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            found = queued_.erase(subscriber) != 0;
        }
        if (found) {
            on_unsubscribe(subscriber);
            detail::runloop_remove(subscriber, &queued_);
        }
    }

    // Delivers one event: `call` invokes the right handler on a subscriber.
    // Immediate subscribers are called first, in pointer order, on this thread;
    // then one queued call per queued subscriber goes to the run-loop queue.
    // The walk goes over a snapshot and skips subscribers that left meanwhile,
    // so a handler may unsubscribe itself or others.
    virtual void produce(const Call& call, const std::string& label)
    {
        if (!call) {
            detail::trace_empty_call(label);
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!immediate_.empty()) {
            const detail::Snapshot<E> now(immediate_);
            for (E* subscriber : now) {
                if (immediate_.count(subscriber))
                    call(subscriber);
            }
        }
        if (!queued_.empty()) {
            const detail::Snapshot<E> now(queued_);
            for (E* subscriber : now) {
                if (!queued_.count(subscriber))
                    continue;
                detail::runloop_enqueue([call, subscriber] { call(subscriber); }, subscriber, &queued_, label);
            }
        }
    }

    virtual std::uint32_t subscriptions_total()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return static_cast<std::uint32_t>(immediate_.size() + queued_.size());
    }

protected:
    // Calls `call` on the immediate subscribers only, as the first step of
    // produce does (under the lock, over a snapshot, skipping subscribers that
    // left meanwhile); queued subscribers get nothing and no label is traced.
    void call_immediate(const Call& call)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (immediate_.empty())
            return;
        const detail::Snapshot<E> now(immediate_);
        for (E* subscriber : now) {
            if (immediate_.count(subscriber))
                call(subscriber);
        }
    }

    // Runs before a subscriber is added, without the lock; false refuses it.
    virtual bool on_subscribe(E*) { return true; }
    // Runs after a subscriber is added, with the lock held.
    virtual void on_subscription_added(E*, Delivery) {}
    // Runs after a subscriber is removed from one delivery, without the lock.
    virtual void on_unsubscribe(E*) {}

private:
    std::set<E*>& setFor(Delivery delivery) { return delivery == DeliveryImmediate ? immediate_ : queued_; }

    std::set<E*> immediate_;
    std::set<E*> queued_;
    std::recursive_mutex mutex_;
};

template <class E>
class Subscriber : public E {
public:
    using Source = typename E::Source;

    Subscriber() = default;
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Unsubscribes from every producer still alive and discards every queued
    // event addressed to this subscriber, whichever producer queued it.
    // A class that may receive immediate events on another thread unsubscribes
    // in its own destructor, before its handlers are gone.
    virtual ~Subscriber()
    {
        E* self = static_cast<E*>(this);
        for (const auto& weak : producers_) {
            if (auto producer = weak.lock())
                producer->manual_unsubscribe(self);
        }
        producers_.clear();
        detail::runloop_remove(self, nullptr);
    }

    // Subscribes to `source`, which must also be a Producer<E>. True when
    // subscribed or already subscribed (the earlier delivery stays); false with
    // the last error set otherwise. The label is not used.
    virtual bool subscribe(std::shared_ptr<Source> source, Delivery delivery, std::string label = std::string())
    {
        (void)label;
        Producer<E>* producer = source ? dynamic_cast<Producer<E>*>(source.get()) : nullptr;
        if (!producer) {
            setError(ErrSubscribeCast, 0, "dynamic pointer cast in subscribe failed");
            return false;
        }
        std::weak_ptr<Producer<E>> weak(std::shared_ptr<Producer<E>>(source, producer));
        if (producers_.count(weak))
            return true;
        const bool ok = producer->manual_subscribe(static_cast<E*>(this), delivery);
        if (ok)
            producers_.insert(weak);
        return ok;
    }

    // Ends the subscription to `source`; silent when there is none.
    virtual void unsubscribe(std::shared_ptr<Source> source)
    {
        Producer<E>* producer = source ? dynamic_cast<Producer<E>*>(source.get()) : nullptr;
        if (!producer)
            return;
        std::weak_ptr<Producer<E>> weak(std::shared_ptr<Producer<E>>(source, producer));
        auto it = producers_.find(weak);
        if (it == producers_.end())
            return;
        producers_.erase(it);
        producer->manual_unsubscribe(static_cast<E*>(this));
    }

private:
    std::set<std::weak_ptr<Producer<E>>, std::owner_less<std::weak_ptr<Producer<E>>>> producers_;
};

}  // namespace devio
