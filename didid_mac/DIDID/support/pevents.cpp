#include "pevents.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <pthread.h>

namespace neosmart {

namespace {

// A failed mutex or condition call, or a count below zero, is a programming error.
[[noreturn]] void Fatal(const char* function, const char* expression)
{
    std::fprintf(stderr, "%s: %s\n", function, expression);
    std::fflush(stderr);
    std::abort();
}

#define PEVENTS_VALIDATE(expression)      \
    do {                                  \
        if (!(expression))                \
            Fatal(__func__, #expression); \
    } while (false)

// One multiple wait, shared by the waiting thread and every event it registered with.
struct neosmart_wfmo_t_ {
    pthread_mutex_t Mutex;
    pthread_cond_t CVariable;
    int RefCount;
    union {
        int FiredEvent;
        int EventsLeft;
    } Status;
    bool WaitAll;
    bool StillWaiting;

    void Destroy()
    {
        pthread_mutex_destroy(&Mutex);
        pthread_cond_destroy(&CVariable);
        delete this;
    }
};
typedef neosmart_wfmo_t_* neosmart_wfmo_t;

void InitCondition(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    int result = pthread_condattr_init(&attributes);
    PEVENTS_VALIDATE(result == 0);
    result = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    PEVENTS_VALIDATE(result == 0);
    result = pthread_cond_init(condition, &attributes);
    PEVENTS_VALIDATE(result == 0);
    pthread_condattr_destroy(&attributes);
}

// Absolute monotonic deadline `milliseconds` from now.
timespec Deadline(uint64_t milliseconds)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Clamp absurd limits (centuries) so the seconds cannot overflow.
    const uint64_t maxMs = uint64_t(1) << 42;
    if (milliseconds > maxMs)
        milliseconds = maxMs;
    uint64_t nanoseconds = uint64_t(now.tv_nsec) + (milliseconds % 1000) * 1000000;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + time_t(milliseconds / 1000) + time_t(nanoseconds / 1000000000);
    deadline.tv_nsec = long(nanoseconds % 1000000000);
    return deadline;
}

// Waits on `condition` until woken or until the deadline; 0 or WAIT_TIMEOUT.
int TimedWait(pthread_cond_t* condition, pthread_mutex_t* mutex, uint64_t milliseconds, const timespec& deadline)
{
    int result = milliseconds == WAIT_INFINITE ? pthread_cond_wait(condition, mutex)
                                               : pthread_cond_timedwait(condition, mutex, &deadline);
    if (result == ETIMEDOUT)
        return WAIT_TIMEOUT;
    PEVENTS_VALIDATE(result == 0);
    return 0;
}

}  // namespace

struct neosmart_wfmo_info_t_ {
    neosmart_wfmo_t Waiter;
    int WaitIndex;
};
typedef neosmart_wfmo_info_t_* neosmart_wfmo_info_t;

struct neosmart_event_t_ {
    pthread_cond_t CVariable;
    pthread_mutex_t Mutex;
    bool AutoReset;
    bool State;
    std::deque<neosmart_wfmo_info_t_> RegisteredWaits;
};

namespace {

// Drops one reference to a multiple-wait record whose mutex the caller holds,
// unlocks it, and frees it when that was the last reference.
void UnlockAndDropReference(neosmart_wfmo_t waiter)
{
    --waiter->RefCount;
    PEVENTS_VALIDATE(waiter->RefCount >= 0);
    const bool destroy = waiter->RefCount == 0;
    int result = pthread_mutex_unlock(&waiter->Mutex);
    PEVENTS_VALIDATE(result == 0);
    if (destroy)
        waiter->Destroy();
}

// Drops one registration of a multiple wait that no longer waits. Only tries the
// waiter's mutex: the caller holds an event's mutex, and a registering waiter
// holds its own mutex while it takes event mutexes.
bool RemoveExpiredWaitHelper(neosmart_wfmo_info_t_ wait)
{
    int result = pthread_mutex_trylock(&wait.Waiter->Mutex);
    if (result == EBUSY)
        return false;
    PEVENTS_VALIDATE(result == 0);

    if (wait.Waiter->StillWaiting) {
        result = pthread_mutex_unlock(&wait.Waiter->Mutex);
        PEVENTS_VALIDATE(result == 0);
        return false;
    }

    UnlockAndDropReference(wait.Waiter);
    return true;
}

void RemoveExpiredWaits(neosmart_event_t event)
{
    for (auto it = event->RegisteredWaits.begin(); it != event->RegisteredWaits.end();) {
        if (RemoveExpiredWaitHelper(*it))
            it = event->RegisteredWaits.erase(it);
        else
            ++it;
    }
}

// The event's mutex is held.
int UnlockedWaitForEvent(neosmart_event_t event, uint64_t milliseconds)
{
    int result = 0;
    if (!event->State) {
        if (milliseconds == 0)
            return WAIT_TIMEOUT;
        const timespec deadline = Deadline(milliseconds);
        do {
            result = TimedWait(&event->CVariable, &event->Mutex, milliseconds, deadline);
        } while (result == 0 && !event->State);
        if (result != 0 && !event->State)
            return result;
    }
    if (event->AutoReset)
        event->State = false;
    return 0;
}

// Releases a multiple wait through one of its registrations (waiter mutex held).
void ReleaseWaiter(const neosmart_wfmo_info_t_& wait)
{
    if (wait.Waiter->WaitAll) {
        --wait.Waiter->Status.EventsLeft;
        PEVENTS_VALIDATE(wait.Waiter->Status.EventsLeft >= 0);
    } else {
        wait.Waiter->Status.FiredEvent = wait.WaitIndex;
        wait.Waiter->StillWaiting = false;
    }
    int result = pthread_cond_signal(&wait.Waiter->CVariable);
    PEVENTS_VALIDATE(result == 0);
}

}  // namespace

neosmart_event_t CreateEvent(bool manualReset, bool initialState)
{
    neosmart_event_t event = new neosmart_event_t_;
    InitCondition(&event->CVariable);
    int result = pthread_mutex_init(&event->Mutex, nullptr);
    PEVENTS_VALIDATE(result == 0);
    event->State = false;
    event->AutoReset = !manualReset;
    if (initialState)
        SetEvent(event);
    return event;
}

int DestroyEvent(neosmart_event_t event)
{
    int result = pthread_mutex_lock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);
    // Every registration is dropped, also those of waits still waiting for other
    // events: their records are then freed by whoever holds the last reference.
    // (Event mutex, then waiter mutex: the order of SetEvent.)
    for (auto& wait : event->RegisteredWaits) {
        result = pthread_mutex_lock(&wait.Waiter->Mutex);
        PEVENTS_VALIDATE(result == 0);
        UnlockAndDropReference(wait.Waiter);
    }
    event->RegisteredWaits.clear();
    result = pthread_mutex_unlock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);

    result = pthread_cond_destroy(&event->CVariable);
    PEVENTS_VALIDATE(result == 0);
    result = pthread_mutex_destroy(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);
    delete event;
    return 0;
}

int WaitForEvent(neosmart_event_t event, uint64_t milliseconds)
{
    // Even a test-only wait takes the mutex: it is only ever held briefly, and an
    // event that is set must not be reported as not set because of that.
    int result = pthread_mutex_lock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);
    result = UnlockedWaitForEvent(event, milliseconds);
    int unlock = pthread_mutex_unlock(&event->Mutex);
    PEVENTS_VALIDATE(unlock == 0);
    return result;
}

int WaitForMultipleEvents(neosmart_event_t* events, int count, bool waitAll, uint64_t milliseconds)
{
    int unused;
    return WaitForMultipleEvents(events, count, waitAll, milliseconds, unused);
}

int WaitForMultipleEvents(neosmart_event_t* events, int count, bool waitAll, uint64_t milliseconds, int& waitIndex)
{
    neosmart_wfmo_t wfmo = new neosmart_wfmo_t_;
    int result = pthread_mutex_init(&wfmo->Mutex, nullptr);
    PEVENTS_VALIDATE(result == 0);
    InitCondition(&wfmo->CVariable);

    neosmart_wfmo_info_t_ waitInfo;
    waitInfo.Waiter = wfmo;
    wfmo->WaitAll = waitAll;
    wfmo->StillWaiting = true;
    wfmo->RefCount = 1;
    if (waitAll)
        wfmo->Status.EventsLeft = count;
    else
        wfmo->Status.FiredEvent = -1;

    // Registration takes each event's mutex and then the record's, the order
    // SetEvent uses: a record mutex is never held while an event mutex is taken.
    waitIndex = -1;
    bool done = false;
    for (int i = 0; i < count && !done; ++i) {
        waitInfo.WaitIndex = i;
        result = pthread_mutex_lock(&events[i]->Mutex);
        PEVENTS_VALIDATE(result == 0);
        RemoveExpiredWaits(events[i]);
        result = pthread_mutex_lock(&wfmo->Mutex);
        PEVENTS_VALIDATE(result == 0);

        if (!waitAll && wfmo->Status.FiredEvent != -1) {
            // An event registered earlier has fired meanwhile.
            done = true;
        } else if (events[i]->State) {
            if (events[i]->AutoReset)
                events[i]->State = false;
            if (!waitAll) {
                wfmo->Status.FiredEvent = i;
                wfmo->StillWaiting = false;  // no earlier registration may take its event now
                done = true;
            } else {
                --wfmo->Status.EventsLeft;
                PEVENTS_VALIDATE(wfmo->Status.EventsLeft >= 0);
            }
        } else {
            events[i]->RegisteredWaits.push_back(waitInfo);
            ++wfmo->RefCount;
        }

        result = pthread_mutex_unlock(&wfmo->Mutex);
        PEVENTS_VALIDATE(result == 0);
        result = pthread_mutex_unlock(&events[i]->Mutex);
        PEVENTS_VALIDATE(result == 0);
    }

    result = pthread_mutex_lock(&wfmo->Mutex);
    PEVENTS_VALIDATE(result == 0);
    if (waitAll ? wfmo->Status.EventsLeft == 0 : wfmo->Status.FiredEvent != -1)
        done = true;

    int answer = 0;
    if (!done) {
        if (milliseconds == 0) {
            answer = WAIT_TIMEOUT;
        } else {
            const timespec deadline = Deadline(milliseconds);
            auto satisfied = [&] { return waitAll ? wfmo->Status.EventsLeft == 0 : wfmo->Status.FiredEvent != -1; };
            while (!satisfied()) {
                answer = TimedWait(&wfmo->CVariable, &wfmo->Mutex, milliseconds, deadline);
                if (answer != 0) {
                    // An event that fired just as the time ran out has been taken for
                    // this wait: report it rather than lose it.
                    if (satisfied())
                        answer = 0;
                    break;
                }
            }
        }
    }

    waitIndex = waitAll ? wfmo->Status.EventsLeft : wfmo->Status.FiredEvent;
    wfmo->StillWaiting = false;
    UnlockAndDropReference(wfmo);
    return answer;
}

int SetEvent(neosmart_event_t event)
{
    int result = pthread_mutex_lock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);

    event->State = true;

    if (!event->AutoReset) {
        for (const auto& wait : event->RegisteredWaits) {
            result = pthread_mutex_lock(&wait.Waiter->Mutex);
            PEVENTS_VALIDATE(result == 0);
            if (wait.Waiter->StillWaiting)
                ReleaseWaiter(wait);
            UnlockAndDropReference(wait.Waiter);  // a waiting thread keeps its own reference
        }
        event->RegisteredWaits.clear();

        result = pthread_mutex_unlock(&event->Mutex);
        PEVENTS_VALIDATE(result == 0);
        result = pthread_cond_broadcast(&event->CVariable);
        PEVENTS_VALIDATE(result == 0);
        return 0;
    }

    // Auto reset: a registered multiple wait takes precedence over single waiters.
    while (!event->RegisteredWaits.empty()) {
        neosmart_wfmo_info_t_ wait = event->RegisteredWaits.front();
        event->RegisteredWaits.pop_front();

        result = pthread_mutex_lock(&wait.Waiter->Mutex);
        PEVENTS_VALIDATE(result == 0);
        const bool taken = wait.Waiter->StillWaiting;
        if (taken) {
            event->State = false;
            ReleaseWaiter(wait);
        }
        UnlockAndDropReference(wait.Waiter);
        if (taken) {
            result = pthread_mutex_unlock(&event->Mutex);
            PEVENTS_VALIDATE(result == 0);
            return 0;
        }
    }

    result = pthread_mutex_unlock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);
    result = pthread_cond_signal(&event->CVariable);
    PEVENTS_VALIDATE(result == 0);
    return 0;
}

int ResetEvent(neosmart_event_t event)
{
    int result = pthread_mutex_lock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);
    event->State = false;
    result = pthread_mutex_unlock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);
    return 0;
}

size_t pevents_testing::WaitingRegistrations(neosmart_event_t event)
{
    int result = pthread_mutex_lock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);
    size_t count = 0;
    for (const auto& wait : event->RegisteredWaits) {
        // Event mutex, then waiter mutex: the order of SetEvent.
        result = pthread_mutex_lock(&wait.Waiter->Mutex);
        PEVENTS_VALIDATE(result == 0);
        if (wait.Waiter->StillWaiting)
            ++count;
        result = pthread_mutex_unlock(&wait.Waiter->Mutex);
        PEVENTS_VALIDATE(result == 0);
    }
    result = pthread_mutex_unlock(&event->Mutex);
    PEVENTS_VALIDATE(result == 0);
    return count;
}

}  // namespace neosmart
