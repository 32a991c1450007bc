/*
 * Delivers events to the client's callback one at a time while holding the holder's mutex. Each
 * event is filtered by its handle's arrival and removal history, kept in two sets. A thread-local
 * flag marks a thread that is running the callback. Events that thread raises meanwhile are
 * queued, then drained on the same thread after the callback returns, so it never locks its own
 * mutex twice.
 */
#include "CClient.h"

#include <deque>

namespace {

struct QueuedEvent {
    DJ_EVENTTYPE event;
    uint64_t handle;
    uint64_t parameter;
    bool always;  // an update's end
};

// The calling thread's place in the callback.
struct CallbackState {
    bool inside = false;
    std::deque<QueuedEvent> queued;
};
// The state is thread-local, so a callback running on one thread does not make other threads
// queue; they wait on the mutex instead.
thread_local CallbackState t_callback;

}  // namespace

int CClient::Start(DJ_CALLBACK callback, void* context)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    context_ = context;
    return 1;
}

void CClient::Stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
    context_ = nullptr;
    // Every device goes without its removal reaching anyone.
    announced_.clear();
    goneEarly_.clear();
}

bool CClient::Admit(DJ_EVENTTYPE event, uint64_t handle)
{
    // Handle 0 is always admitted.
    if (handle == 0)
        return true;  // ENUMERATION COMPLETE
    switch (event) {
        case DJ_EVENT_DEVICE_ARRIVAL:
            // A removal that came first is cancelled here: if handle 7 is removed and then
            // arrives, the removal put 7 in goneEarly_ and the arrival takes it out, so neither
            // reaches the client. A duplicate arrival fails the insert and is dropped.
            if (goneEarly_.erase(handle) != 0)
                return false;
            return announced_.insert(handle).second;
        case DJ_EVENT_DEVICE_REMOVAL:
            if (announced_.erase(handle) != 0)
                return true;
            goneEarly_.insert(handle);
            return false;
        default:
            return announced_.count(handle) != 0;
    }
}

void CClient::Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter)
{
    Deliver(event, handle, parameter, false);
}

void CClient::SignalUpdateEnd(uint64_t handle, uint64_t status)
{
    Deliver(DJ_EVENT_DFU_STATUS_CHANGED, handle, status, true);
}

void CClient::Deliver(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter, bool always)
{
    if (t_callback.inside) {
        // This thread already holds the mutex under the running callback, so the event only joins
        // the queue.
        t_callback.queued.push_back(QueuedEvent{event, handle, parameter, always});
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_ == nullptr || !(always || Admit(event, handle)))
        return;
    t_callback.inside = true;
    callback_(context_, handle, event, parameter);
    while (!t_callback.queued.empty()) {
        const QueuedEvent next = t_callback.queued.front();
        t_callback.queued.pop_front();
        // Queued events are admitted when they are drained, so the sets reflect every event
        // delivered before them.
        if (next.always || Admit(next.event, next.handle))
            callback_(context_, next.handle, next.event, next.parameter);
    }
    t_callback.inside = false;
}

bool CClient::InsideCallback() { return t_callback.inside; }
