/*
 * Implements run loops on threads. Each loop keeps a FIFO of work items (blocks, signalled
 * sources, due timers, descriptor readiness), plus its timers, its sources and an eventfd that
 * wakes it. runLoop queues the due timers and runs one FIFO item per pass; when the queue is empty
 * it polls the wake descriptor and every enabled file descriptor, with a timeout taken from the
 * next timer or the deadline, and turns readiness into queued items. A single global mutex guards
 * all of this state. Call-outs run unlocked, and each loop's stack of current call-out objects
 * lets invalidation wait until no other thread is inside one. The main thread uses one immortal
 * loop; any other thread gets its own loop lazily, and that loop is retired when the thread exits.
 */
#include "platform/CoreFoundation/CFRunLoop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using platform::CFObject;
using Clock = std::chrono::steady_clock;

namespace {

// One lock guards the structure of every run loop, source, timer and
// descriptor object; no call-out ever runs while it is held, and no object is
// released while it is held (a release may run a user's release call-back).
std::mutex gLock;
// Notified whenever a call-out finishes and whenever a poll that held file descriptors returns;
// invalidation waits on it.
std::condition_variable gCalloutDone;

// A run loop's wake descriptor (an eventfd), owned jointly by the loop and by
// every thread that is signalling it: a loop whose thread ends drops its
// share, and the last owner closes the descriptor, never one under a writer.
class WakeDescriptor {
public:
    // A non-blocking counter descriptor: fd_ is -1 if creation failed, and the destructor checks
    // for that.
    WakeDescriptor() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    WakeDescriptor(const WakeDescriptor&) = delete;
    WakeDescriptor& operator=(const WakeDescriptor&) = delete;
    int fd() const { return fd_; }
    void signal() const
    {
        uint64_t one = 1;
        // Adds one to the counter; any number of signals before the loop reads collapse into a
        // single readable state. The write's result is ignored.
        ssize_t r = ::write(fd_, &one, sizeof one);
        (void)r;
    }

private:
    int fd_;
};

// The run loops to wake, noted while the lock is held and woken when this
// goes out of scope: declared before the lock, it signals after the lock was
// released, so that the woken thread does not find the lock taken.
class PendingWakes {
public:
    PendingWakes() = default;
    PendingWakes(const PendingWakes&) = delete;
    PendingWakes& operator=(const PendingWakes&) = delete;
    ~PendingWakes() { flush(); }
    // Wakes them now (for a caller that is about to wait for them).
    void flush()
    {
        if (first_)
            first_->signal();
        for (auto& w : more_)
            w->signal();
        first_.reset();
        more_.clear();
    }
    void add(const std::shared_ptr<WakeDescriptor>& w)
    {
        if (!first_)
            first_ = w;
        else
            more_.push_back(w);
    }

private:
    // Most operations wake at most one loop, so the first descriptor is held without touching the
    // vector.
    std::shared_ptr<WakeDescriptor> first_;  // most posts wake one loop: no allocation for it
    std::vector<std::shared_ptr<WakeDescriptor>> more_;
};

// One queued unit of work. For Fd items, types holds the callback bits that fired; Block items
// carry no object.
struct Item {
    enum Kind { Block, Source, Timer, Fd } kind = Block;
    std::function<void()> block;
    CFTypeRef obj = nullptr;  // retained while queued
    CFOptionFlags types = 0;
};

// The run loops not yet freed (for tests).
std::atomic<size_t> gLoopsInExistence{0};

}  // namespace

struct __CFRunLoop : CFObject {
    __CFRunLoop() : CFObject(platform::kTypeRunLoop)
    {
        waker = std::make_shared<WakeDescriptor>();
        gLoopsInExistence.fetch_add(1, std::memory_order_relaxed);
    }
    ~__CFRunLoop() override { gLoopsInExistence.fetch_sub(1, std::memory_order_relaxed); }
    std::deque<Item> fifo;
    std::vector<__CFRunLoopTimer*> timers;    // retained
    std::vector<__CFRunLoopSource*> sources;  // retained
    std::shared_ptr<WakeDescriptor> waker;    // null once the loop's thread has ended
    // Lets repeated wakes skip the write once one signal is already unread; runLoop clears it when
    // it drains the descriptor.
    bool wakePending = false;                 // signalled and not yet read by the loop
    bool stopped = false;
    bool dead = false;
    bool waiting = false;
    // The thread running the loop, together with the nesting depth of runLoop calls on it.
    std::thread::id runner;
    int runDepth = 0;
    std::vector<const CFObject*> current;  // objects whose call-out runs now (nested runs stack up)

    // Lock held: the loop must look at its queue, timers and sources again.
    // A loop that is running on the calling thread does so before it waits, and
    // one signal not yet read is enough for any number of posts.
    void wake(PendingWakes& wakes)
    {
        if (!waker || wakePending)
            return;
        // A loop running on this very thread re-checks its queue before it polls again, so a wake
        // here would only cause a needless extra pass.
        if (runDepth > 0 && runner == std::this_thread::get_id())
            return;
        wakePending = true;
        wakes.add(waker);
    }
};

struct __CFRunLoopTimer : CFObject {
    __CFRunLoopTimer() : CFObject(platform::kTypeRunLoopTimer) {}
    ~__CFRunLoopTimer() override
    {
        if (ctx.release != nullptr)
            ctx.release(ctx.info);
    }
    CFRunLoopTimerCallBack callout = nullptr;
    std::function<void(CFRunLoopTimerRef)> handler;
    CFRunLoopTimerContext ctx{};
    double interval = 0;
    Clock::time_point due;
    // queued means a Timer item is sitting in the FIFO. rearmed records a SetNextFireDate made
    // during the call-out, which keeps a one-shot timer alive.
    bool valid = true;
    bool queued = false;
    bool rearmed = false;
    __CFRunLoop* loop = nullptr;
};

struct __CFFileDescriptor : CFObject {
    __CFFileDescriptor() : CFObject(platform::kTypeFileDescriptor) {}
    ~__CFFileDescriptor() override
    {
        // Once invalidated, the descriptor was already closed by CFFileDescriptorInvalidate, so it
        // is only closed here when it is still valid.
        if (valid && closeOnInvalidate && fd >= 0)
            ::close(fd);
        if (ctx.release != nullptr)
            ctx.release(ctx.info);
    }
    int fd = -1;
    bool closeOnInvalidate = false;
    CFFileDescriptorCallBack callout = nullptr;
    CFFileDescriptorContext ctx{};
    CFOptionFlags enabled = 0;
    bool valid = true;
    // Counts the polls currently using fd; invalidation waits for this to reach zero before
    // closing it.
    int polling = 0;                      // run loops in a poll that includes fd
    __CFRunLoopSource* source = nullptr;  // not retained; cleared by the source
};

struct __CFRunLoopSource : CFObject {
    __CFRunLoopSource() : CFObject(platform::kTypeRunLoopSource) {}
    ~__CFRunLoopSource() override
    {
        if (fdesc != nullptr) {
            {
                std::lock_guard<std::mutex> lock(gLock);
                // The back pointer is cleared under the lock so a concurrent
                // CFFileDescriptorCreateRunLoopSource cannot hand out this dying source. fdesc is
                // released only after the lock is dropped, because its release call-back may run
                // user code.
                if (fdesc->source == this)
                    fdesc->source = nullptr;
            }
            CFRelease(fdesc);
        }
        if (ctx.release != nullptr)
            ctx.release(ctx.info);
    }
    CFRunLoopSourceContext ctx{};
    bool valid = true;
    bool signalled = false;
    bool queued = false;
    std::vector<__CFRunLoop*> loops;
    __CFFileDescriptor* fdesc = nullptr;  // retained
};

namespace {

// The run loops whose threads have not ended (lock held to use).
std::vector<__CFRunLoop*>& allLoops()
{
    // Allocated and never freed, so it stays usable from thread-exit destructors that run during
    // process shutdown.
    static auto* loops = new std::vector<__CFRunLoop*>();
    return *loops;
}

// The main run loop lives for the whole process; a thread's run loop lives
// while its thread does, or longer while someone retains it.
__CFRunLoop* mainLoop()
{
    static __CFRunLoop* loop = [] {
        auto* l = new __CFRunLoop();
        l->makeImmortal();
        // The loop is built before the lock is taken; only its registration needs the lock.
        std::lock_guard<std::mutex> lock(gLock);
        allLoops().push_back(l);
        return l;
    }();
    return loop;
}

void releaseAll(std::vector<CFTypeRef>& refs)
{
    for (auto r : refs)
        CFRelease(r);
    refs.clear();
}

// Waits (lock held) until no run loop other than the caller's thread is
// inside a call-out of `obj`.
void waitForCallout(const CFObject* obj, std::unique_lock<std::mutex>& lk)
{
    // The caller's own thread is excluded, so invalidating an object from inside its own call-out
    // does not wait for itself.
    auto busy = [obj] {
        for (auto* l : allLoops())
            if (l->runner != std::this_thread::get_id() &&
                std::find(l->current.begin(), l->current.end(), obj) != l->current.end())
                return true;
        return false;
    };
    gCalloutDone.wait(lk, [&] { return !busy(); });
}

void removeSourceFromLoopsLocked(__CFRunLoopSource* s, std::vector<CFTypeRef>& rel,
                                 std::vector<__CFRunLoop*>* removedFrom, PendingWakes& wakes)
{
    // Each loop's reference to the source moves into rel, so it is released only after the lock is
    // dropped.
    for (auto* l : s->loops) {
        auto it = std::find(l->sources.begin(), l->sources.end(), s);
        if (it != l->sources.end()) {
            l->sources.erase(it);
            rel.push_back(s);
            l->wake(wakes);
            if (removedFrom)
                removedFrom->push_back(l);
        }
    }
    s->loops.clear();
}

void invalidateTimerLocked(__CFRunLoopTimer* t, std::vector<CFTypeRef>& rel, PendingWakes& wakes)
{
    // A second invalidation does nothing. A timer in no loop is only marked invalid here; it held
    // no loop reference.
    if (!t->valid)
        return;
    t->valid = false;
    if (t->loop != nullptr) {
        auto& v = t->loop->timers;
        v.erase(std::remove(v.begin(), v.end(), t), v.end());
        rel.push_back(t);
        t->loop->wake(wakes);
        t->loop = nullptr;
    }
}

void queueSourceLocked(__CFRunLoopSource* s, PendingWakes& wakes)
{
    // Only the source's first loop gets the item, and the queued flag keeps it to one item. Three
    // signals before the loop runs give one perform.
    if (s->queued || s->loops.empty())
        return;
    __CFRunLoop* l = s->loops.front();
    s->queued = true;
    l->fifo.push_back(Item{Item::Source, {}, CFRetain(s), 0});
    l->wake(wakes);
}

void queueDueTimersLocked(__CFRunLoop* rl, Clock::time_point now)
{
    std::vector<__CFRunLoopTimer*> due;
    for (auto* t : rl->timers)
        if (t->valid && !t->queued && t->due <= now)
            due.push_back(t);
    // Sorted so that, when several timers are overdue, the earliest fire date runs first.
    std::sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->due < b->due; });
    for (auto* t : due) {
        t->queued = true;
        rl->fifo.push_back(Item{Item::Timer, {}, CFRetain(t), 0});
        if (t->interval > 0) {
            auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t->interval));
            // A zero-length interval after rounding would divide by zero below, so it is raised to
            // one clock tick.
            if (step <= Clock::duration::zero())
                step = Clock::duration(1);
            // Fire dates missed while the loop was busy are skipped, not made up.
            auto missed = (now - t->due) / step + 1;
            t->due += step * missed;
        } else {
            // A one-shot timer is never queued again; runItem invalidates it after it fires.
            t->due = Clock::time_point::max();
        }
    }
}

Clock::time_point nextTimerLocked(__CFRunLoop* rl)
{
    auto next = Clock::time_point::max();
    for (auto* t : rl->timers)
        if (t->valid && !t->queued)
            next = std::min(next, t->due);
    return next;
}

// Runs one dequeued item; called with the lock held, returns with it held.
void runItem(__CFRunLoop* rl, Item& it, std::unique_lock<std::mutex>& lk)
{
    std::vector<CFTypeRef> rel;
    // Marks obj as in a call-out on this loop for the whole time the lock is released, then wakes
    // every waiter in waitForCallout.
    auto callout = [&](const CFObject* obj, auto&& fn) {
        rl->current.push_back(obj);
        lk.unlock();
        fn();
        lk.lock();
        rl->current.pop_back();
        gCalloutDone.notify_all();
    };
    switch (it.kind) {
        case Item::Block: {
            lk.unlock();
            it.block();
            it.block = nullptr;
            lk.lock();
            break;
        }
        case Item::Timer: {
            auto* t = static_cast<__CFRunLoopTimer*>(const_cast<void*>(it.obj));
            t->queued = false;
            // The timer may have been invalidated, removed or added to another loop while it sat
            // in the queue.
            if (!t->valid || t->loop != rl)
                break;
            // Cleared before the call-out so that only a SetNextFireDate made during this call-out
            // can keep a one-shot timer.
            t->rearmed = false;
            callout(t, [&] {
                if (t->handler)
                    t->handler(t);
                else if (t->callout != nullptr)
                    t->callout(t, t->ctx.info);
            });
            if (t->interval <= 0 && t->valid && !t->rearmed) {
                PendingWakes none;  // the loop runs on this thread: nothing to wake
                invalidateTimerLocked(t, rel, none);
            }
            break;
        }
        case Item::Source: {
            auto* s = static_cast<__CFRunLoopSource*>(const_cast<void*>(it.obj));
            s->queued = false;
            if (!s->valid || !s->signalled)
                break;
            // Cleared before perform runs, so a signal raised during perform queues the source
            // again.
            s->signalled = false;
            if (s->ctx.perform != nullptr)
                callout(s, [&] { s->ctx.perform(s->ctx.info); });
            break;
        }
        case Item::Fd: {
            auto* s = static_cast<__CFRunLoopSource*>(const_cast<void*>(it.obj));
            auto* f = s->fdesc;
            if (!s->valid || f == nullptr || !f->valid || f->callout == nullptr)
                break;
            // The enabled bits for these types were cleared when the item was queued, so the
            // call-out must enable them again to hear more.
            callout(s, [&] { f->callout(f, it.types, f->ctx.info); });
            break;
        }
    }
    // The reference the item took when it was queued is dropped here, unlocked, together with any
    // invalidated timer.
    if (it.obj != nullptr)
        rel.push_back(it.obj);
    it.obj = nullptr;
    if (!rel.empty()) {
        lk.unlock();
        releaseAll(rel);
        lk.lock();
    }
}

SInt32 runLoop(__CFRunLoop* rl, double seconds, bool returnAfterHandled, bool untilIdle, size_t* handledOut)
{
    const auto start = Clock::now();
    // A timeout of 1e9 seconds or more means no deadline, and a negative one is treated as zero.
    const auto deadline = seconds >= 1e9 ? Clock::time_point::max()
                                         : start + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(std::max(seconds, 0.0)));
    std::unique_lock<std::mutex> lk(gLock);
    if (rl->dead)
        return kCFRunLoopRunFinished;
    // Saved so that a nested run on the same thread leaves runner as it found it.
    auto previousRunner = rl->runner;
    rl->runner = std::this_thread::get_id();
    ++rl->runDepth;
    SInt32 result = kCFRunLoopRunFinished;
    size_t handled = 0;
    std::vector<pollfd> fds;
    std::vector<__CFRunLoopSource*> fdSources;
    for (;;) {
        if (rl->stopped) {
            rl->stopped = false;
            result = kCFRunLoopRunStopped;
            break;
        }
        queueDueTimersLocked(rl, Clock::now());
        // One item per pass, so that stop requests and newly due timers are checked between items.
        if (!rl->fifo.empty()) {
            Item it = std::move(rl->fifo.front());
            rl->fifo.pop_front();
            runItem(rl, it, lk);
            ++handled;
            if (returnAfterHandled) {
                result = kCFRunLoopRunHandledSource;
                break;
            }
            continue;
        }
        const auto now = Clock::now();
        if (!untilIdle && now >= deadline) {
            result = kCFRunLoopRunTimedOut;
            break;
        }
        // The run-until-idle mode polls with timeout 0 and never blocks.
        int timeoutMs = 0;
        if (!untilIdle) {
            auto until = std::min(nextTimerLocked(rl), deadline);
            if (until == Clock::time_point::max()) {
                timeoutMs = -1;
            } else {
                // Rounded up so the poll does not return just before the timer and spin. Example:
                // 1.2 ms left gives 2 ms; the clamp caps a single wait at one day, after which the
                // loop recomputes.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
                timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
            }
        }
        // Slot 0 is always the wake descriptor. Each polled source is retained and its polling
        // count raised, so invalidation cannot close its descriptor while poll uses it.
        fds.assign(1, pollfd{rl->waker->fd(), POLLIN, 0});
        fdSources.assign(1, nullptr);
        for (auto* s : rl->sources) {
            auto* f = s->fdesc;
            if (f == nullptr || !f->valid || f->enabled == 0)
                continue;
            short ev = 0;
            if (f->enabled & kCFFileDescriptorReadCallBack)
                ev |= POLLIN;
            if (f->enabled & kCFFileDescriptorWriteCallBack)
                ev |= POLLOUT;
            fds.push_back(pollfd{f->fd, ev, 0});
            fdSources.push_back(s);
            CFRetain(s);
            ++f->polling;
        }
        // Reports waiting only for a poll that can block.
        rl->waiting = timeoutMs != 0;
        lk.unlock();
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        lk.lock();
        rl->waiting = false;
        if (n > 0 && (fds[0].revents & POLLIN)) {
            rl->wakePending = false;
            uint64_t v;
            // Reading an eventfd resets its counter to zero, so all the wakes that came before are
            // consumed at once.
            ssize_t r = ::read(fds[0].fd, &v, sizeof v);
            (void)r;
        }
        std::vector<CFTypeRef> rel;
        if (fds.size() > 1)
            gCalloutDone.notify_all();  // an invalidation may wait for this poll to end
        for (size_t i = 1; i < fds.size(); ++i) {
            auto* s = fdSources[i];
            rel.push_back(s);
            --s->fdesc->polling;
            if (n <= 0 || fds[i].revents == 0)
                continue;
            auto* f = s->fdesc;
            // The source may have been removed or invalidated during the unlocked poll.
            bool listed = std::find(rl->sources.begin(), rl->sources.end(), s) != rl->sources.end();
            if (!s->valid || !listed || f == nullptr || !f->valid)
                continue;
            CFOptionFlags types = 0;
            // Hang-up, error and invalid-descriptor events count as readable, and error or invalid
            // also count as writable, so the call-out can find out what went wrong.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) &&
                (f->enabled & kCFFileDescriptorReadCallBack))
                types |= kCFFileDescriptorReadCallBack;
            if ((fds[i].revents & (POLLOUT | POLLERR | POLLNVAL)) && (f->enabled & kCFFileDescriptorWriteCallBack))
                types |= kCFFileDescriptorWriteCallBack;
            if (types == 0)
                continue;
            // Callbacks fire once: the bits stay off until they are enabled again.
            f->enabled &= ~types;
            rl->fifo.push_back(Item{Item::Fd, {}, CFRetain(s), types});
        }
        if (!rel.empty()) {
            lk.unlock();
            releaseAll(rel);
            lk.lock();
        }
        // Idle means nothing queued and no timer due; a descriptor that is not ready yet does not
        // keep the run going.
        if (untilIdle && rl->fifo.empty()) {
            bool timerDue = nextTimerLocked(rl) <= Clock::now();
            if (!timerDue) {
                result = kCFRunLoopRunFinished;
                break;
            }
        }
    }
    --rl->runDepth;
    rl->runner = rl->runDepth > 0 ? std::this_thread::get_id() : previousRunner;
    if (handledOut)
        *handledOut = handled;
    return result;
}

// Holds the calling thread's own run loop (its reference) and retires it
// when the thread ends: the loop drops what it holds and never runs again,
// and the thread's reference goes. Whoever retained the loop may still stop,
// wake or post to it (nothing happens) until they release it.
struct ThreadLoop {
    __CFRunLoop* loop = nullptr;
    // Runs at thread exit. The loop is marked dead so no new work is accepted, its timers and
    // sources are detached (the timers stay valid and can be added elsewhere), and it is removed
    // from allLoops. Everything it held, including the thread's own reference to the loop, is
    // released after the lock is dropped.
    ~ThreadLoop()
    {
        if (loop == nullptr)
            return;
        std::vector<CFTypeRef> rel;
        std::deque<Item> items;
        std::shared_ptr<WakeDescriptor> waker;  // closed below unless a waker still signals it
        {
            std::lock_guard<std::mutex> lock(gLock);
            loop->dead = true;
            items.swap(loop->fifo);
            for (auto* t : loop->timers) {
                t->loop = nullptr;
                rel.push_back(t);
            }
            loop->timers.clear();
            for (auto* s : loop->sources) {
                s->loops.erase(std::remove(s->loops.begin(), s->loops.end(), loop), s->loops.end());
                rel.push_back(s);
            }
            loop->sources.clear();
            waker = std::move(loop->waker);
            auto& loops = allLoops();
            loops.erase(std::remove(loops.begin(), loops.end(), loop), loops.end());
        }
        // Drops this share of the wake descriptor; it is closed now unless another thread still
        // holds it while signalling.
        waker.reset();
        for (auto& it : items)
            if (it.obj)
                rel.push_back(it.obj);
        items.clear();
        rel.push_back(loop);
        loop = nullptr;
        releaseAll(rel);
    }
};
thread_local ThreadLoop tThreadLoop;

}  // namespace

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

namespace {
// Whether a thread is the process's initial one is asked on every report's
// way (CFRunLoopGetCurrent): each thread finds it out once. A forked child's
// one thread is its initial thread: a fork makes every thread look again.
std::atomic<unsigned> gForkCount{0};
// The child handler bumps a generation counter, so every thread's cached answer is recomputed
// after a fork.
const int gForkWatch = ::pthread_atfork(nullptr, nullptr, [] { gForkCount.fetch_add(1, std::memory_order_relaxed); });
struct MainThreadAnswer {
    unsigned forks = ~0u;  // none yet
    bool main = false;
};
thread_local MainThreadAnswer tMainThread;
}  // namespace

bool platform::IsMainThread()
{
    (void)gForkWatch;
    const unsigned forks = gForkCount.load(std::memory_order_relaxed);
    if (tMainThread.forks != forks) {
        // The process's initial thread is the one whose thread id equals the process id.
        tMainThread.main = ::syscall(SYS_gettid) == ::getpid();
        tMainThread.forks = forks;
    }
    return tMainThread.main;
}

void platform::HoldRunLoop(CFRunLoopRef& slot, CFRunLoopRef next)
{
    // The new loop is retained before the old one is released, so storing the loop already in the
    // slot never frees it.
    if (next != nullptr)
        CFRetain(next);
    if (slot != nullptr)
        CFRelease(slot);
    slot = next;
}

// Returns the source's first loop with a new reference, which the caller must release, or null
// when the source is in no loop.
CFRunLoopRef platform::CopyRunLoopOfSource(CFRunLoopSourceRef source)
{
    if (source == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(gLock);
    if (source->loops.empty())
        return nullptr;
    CFRetain(source->loops.front());
    return source->loops.front();
}

// Returns -1 for a null loop or for one whose thread has ended.
int platform::RunLoopWakeDescriptor(CFRunLoopRef rl)
{
    if (rl == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(gLock);
    return rl->waker ? rl->waker->fd() : -1;
}

// Lists the descriptors of valid sources that have read or write callbacks enabled, with those
// flags, so the loop can be polled from outside.
std::vector<platform::RunLoopDescriptor> platform::RunLoopDescriptors(CFRunLoopRef rl)
{
    std::vector<RunLoopDescriptor> out;
    if (rl == nullptr)
        return out;
    std::lock_guard<std::mutex> lock(gLock);
    for (auto* s : rl->sources) {
        auto* f = s->fdesc;
        if (f == nullptr || !f->valid || f->enabled == 0)
            continue;
        out.push_back({f->fd, (f->enabled & kCFFileDescriptorReadCallBack) != 0,
                       (f->enabled & kCFFileDescriptorWriteCallBack) != 0});
    }
    return out;
}

// Returns 0 when work is already queued, -1 when no timer is pending, and otherwise the seconds
// until the next timer, never negative.
CFTimeInterval platform::RunLoopNextTimerDelay(CFRunLoopRef rl)
{
    if (rl == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(gLock);
    if (!rl->fifo.empty())
        return 0;
    const auto next = nextTimerLocked(rl);
    if (next == Clock::time_point::max())
        return -1;
    return std::max(0.0, std::chrono::duration<double>(next - Clock::now()).count());
}

CFTypeID CFRunLoopGetTypeID() { return platform::kTypeRunLoop; }

CFRunLoopRef CFRunLoopGetMain() { return mainLoop(); }

// Other threads create their loop on first use; tThreadLoop holds that thread's reference until
// the thread exits.
CFRunLoopRef CFRunLoopGetCurrent()
{
    if (platform::IsMainThread())
        return mainLoop();
    if (tThreadLoop.loop == nullptr) {
        auto* l = new __CFRunLoop();
        std::lock_guard<std::mutex> lock(gLock);
        allLoops().push_back(l);
        tThreadLoop.loop = l;
    }
    return tThreadLoop.loop;
}

// 1e10 seconds means no deadline, so this returns only after CFRunLoopStop or when the loop is
// dead.
void CFRunLoopRun() { runLoop(CFRunLoopGetCurrent(), 1e10, false, false, nullptr); }

SInt32 CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    return runLoop(CFRunLoopGetCurrent(), seconds, returnAfterSourceHandled, false, nullptr);
}

// Runs with no deadline and a non-blocking poll until nothing is queued and no timer is due, and
// returns how many items ran.
size_t platform::RunLoopRunUntilIdle()
{
    size_t handled = 0;
    runLoop(CFRunLoopGetCurrent(), 0, false, true, &handled);
    return handled;
}

SInt32 platform::RunLoopRunFor(CFTimeInterval seconds)
{
    return runLoop(CFRunLoopGetCurrent(), seconds, false, false, nullptr);
}

size_t platform::RunLoopsInExistence() { return gLoopsInExistence.load(std::memory_order_relaxed); }

void CFRunLoopStop(CFRunLoopRef rl)
{
    if (rl == nullptr)
        return;
    PendingWakes wakes;
    std::lock_guard<std::mutex> lock(gLock);
    // The flag stays set until runLoop sees it, so a stop sent to a loop that is not running makes
    // its next run return Stopped at once.
    rl->stopped = true;
    rl->wake(wakes);
}

void CFRunLoopWakeUp(CFRunLoopRef rl)
{
    if (rl == nullptr)
        return;
    PendingWakes wakes;
    std::lock_guard<std::mutex> lock(gLock);
    rl->wake(wakes);
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl)
{
    if (rl == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(gLock);
    return rl->waiting;
}

void CFRunLoopPerformBlock(CFRunLoopRef rl, CFTypeRef, std::function<void()> block)
{
    if (rl == nullptr || !block)
        return;
    {
        PendingWakes wakes;
        std::lock_guard<std::mutex> lock(gLock);
        if (!rl->dead) {
            // The mode is ignored. The return happens inside the block scope, so the lock is
            // released before wakes signals.
            rl->fifo.push_back(Item{Item::Block, std::move(block), nullptr, 0});
            rl->wake(wakes);
            return;
        }
    }
    // A run loop whose thread has ended drops the block (destroyed here, unlocked).
}

// ---- sources ----
CFTypeID CFRunLoopSourceGetTypeID() { return platform::kTypeRunLoopSource; }

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex, CFRunLoopSourceContext* context)
{
    auto* s = new __CFRunLoopSource();
    if (context != nullptr) {
        s->ctx = *context;
        if (s->ctx.retain != nullptr)
            s->ctx.info = const_cast<void*>(s->ctx.retain(s->ctx.info));
    }
    return s;
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    if (rl == nullptr || source == nullptr)
        return;
    {
        PendingWakes wakes;
        std::lock_guard<std::mutex> lock(gLock);
        if (!source->valid || rl->dead)
            return;
        // A source already in this loop is left alone, so it keeps its single reference from this
        // loop.
        if (std::find(rl->sources.begin(), rl->sources.end(), source) != rl->sources.end())
            return;
        rl->sources.push_back(static_cast<__CFRunLoopSource*>(const_cast<void*>(CFRetain(source))));
        source->loops.push_back(rl);
        // A signal that arrived while the source was in no loop is delivered now.
        if (source->signalled)
            queueSourceLocked(source, wakes);
        rl->wake(wakes);
    }
    // schedule is called after the lock is dropped, since it is user code.
    if (source->ctx.schedule != nullptr)
        source->ctx.schedule(source->ctx.info, rl, mode);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    if (rl == nullptr || source == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(gLock);
        auto it = std::find(rl->sources.begin(), rl->sources.end(), source);
        if (it == rl->sources.end())
            return;
        rl->sources.erase(it);
        source->loops.erase(std::remove(source->loops.begin(), source->loops.end(), rl), source->loops.end());
    }
    // Unlike invalidation, removal does not wait for a perform running on another thread; cancel
    // runs unlocked before the loop's reference is dropped.
    if (source->ctx.cancel != nullptr)
        source->ctx.cancel(source->ctx.info, rl, mode);
    CFRelease(source);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode)
{
    if (rl == nullptr || source == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(gLock);
    return std::find(rl->sources.begin(), rl->sources.end(), source) != rl->sources.end();
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    if (source == nullptr)
        return;
    PendingWakes wakes;
    std::lock_guard<std::mutex> lock(gLock);
    if (!source->valid)
        return;
    // A source in no loop keeps the signal until CFRunLoopAddSource queues it.
    source->signalled = true;
    queueSourceLocked(source, wakes);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    if (source == nullptr)
        return;
    std::vector<CFTypeRef> rel;
    std::vector<__CFRunLoop*> removedFrom;
    {
        PendingWakes wakes;
        std::unique_lock<std::mutex> lk(gLock);
        if (!source->valid)
            return;
        source->valid = false;
        removeSourceFromLoopsLocked(source, rel, &removedFrom, wakes);
        // Returns only once no other thread is inside this source's perform, so after this call
        // perform will not run again.
        waitForCallout(source, lk);
    }
    if (source->ctx.cancel != nullptr)
        for (auto* l : removedFrom)
            source->ctx.cancel(source->ctx.info, l, kCFRunLoopDefaultMode);
    releaseAll(rel);
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source)
{
    if (source == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(gLock);
    return source->valid;
}

// ---- timers ----
CFTypeID CFRunLoopTimerGetTypeID() { return platform::kTypeRunLoopTimer; }

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    // Shifts Unix time by this constant so the result counts from the framework's reference epoch.
    constexpr double kSecondsFrom1970To2001 = 978307200.0;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kSecondsFrom1970To2001;
}

namespace {
Clock::time_point steadyFromAbsolute(CFAbsoluteTime fireDate)
{
    double delta = fireDate - CFAbsoluteTimeGetCurrent();
    auto now = Clock::now();
    if (delta <= 0)
        return now;
    if (delta > 1e9)
        return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delta));
}
}  // namespace

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags,
                                       CFIndex, CFRunLoopTimerCallBack callout, CFRunLoopTimerContext* context)
{
    auto* t = new __CFRunLoopTimer();
    t->callout = callout;
    if (context != nullptr) {
        t->ctx = *context;
        if (t->ctx.retain != nullptr)
            t->ctx.info = const_cast<void*>(t->ctx.retain(t->ctx.info));
    }
    // A zero or negative interval makes a one-shot timer.
    t->interval = interval > 0 ? interval : 0;
    t->due = steadyFromAbsolute(fireDate);
    return t;
}

CFRunLoopTimerRef CFRunLoopTimerCreateWithHandler(CFAllocatorRef alloc, CFAbsoluteTime fireDate,
                                                  CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                                  std::function<void(CFRunLoopTimerRef)> handler)
{
    auto* t = CFRunLoopTimerCreate(alloc, fireDate, interval, flags, order, nullptr, nullptr);
    t->handler = std::move(handler);
    return t;
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode)
{
    if (rl == nullptr || timer == nullptr)
        return;
    PendingWakes wakes;
    std::lock_guard<std::mutex> lock(gLock);
    // A timer belongs to at most one loop; adding it to a second loop, or adding an invalid timer,
    // is ignored.
    if (!timer->valid || timer->loop != nullptr || rl->dead)
        return;
    timer->loop = rl;
    rl->timers.push_back(static_cast<__CFRunLoopTimer*>(const_cast<void*>(CFRetain(timer))));
    rl->wake(wakes);
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode)
{
    if (rl == nullptr || timer == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (timer->loop != rl)
            return;
        // The timer stays valid after removal and can be added to a loop again.
        rl->timers.erase(std::remove(rl->timers.begin(), rl->timers.end(), timer), rl->timers.end());
        timer->loop = nullptr;
    }
    CFRelease(timer);
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer)
{
    if (timer == nullptr)
        return;
    std::vector<CFTypeRef> rel;
    {
        PendingWakes wakes;
        std::unique_lock<std::mutex> lk(gLock);
        invalidateTimerLocked(timer, rel, wakes);
        // Returns only once no other thread is running this timer's call-out.
        waitForCallout(timer, lk);
    }
    releaseAll(rel);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer)
{
    if (timer == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(gLock);
    return timer->valid;
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer)
{
    if (timer == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(gLock);
    if (timer->due == Clock::time_point::max())
        return 1e12;
    return CFAbsoluteTimeGetCurrent() + std::chrono::duration<double>(timer->due - Clock::now()).count();
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate)
{
    if (timer == nullptr)
        return;
    auto due = steadyFromAbsolute(fireDate);
    PendingWakes wakes;
    std::lock_guard<std::mutex> lock(gLock);
    if (!timer->valid)
        return;
    timer->due = due;
    // Marks the timer as rearmed, which keeps a one-shot timer alive when this is called from its
    // own call-out. The loop is woken so that it recomputes its poll timeout.
    timer->rearmed = true;
    if (timer->loop != nullptr)
        timer->loop->wake(wakes);
}

// Read without the lock; the interval is fixed at creation.
CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) { return timer == nullptr ? 0 : timer->interval; }

// ---- file descriptors ----
CFTypeID CFFileDescriptorGetTypeID() { return platform::kTypeFileDescriptor; }

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef, CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate, CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context)
{
    // Negative descriptors are rejected with null.
    if (fd < 0)
        return nullptr;
    auto* f = new __CFFileDescriptor();
    f->fd = fd;
    f->closeOnInvalidate = closeOnInvalidate;
    f->callout = callout;
    if (context != nullptr) {
        f->ctx = *context;
        if (f->ctx.retain != nullptr)
            f->ctx.info = f->ctx.retain(f->ctx.info);
    }
    return f;
}

CFFileDescriptorNativeDescriptor CFFileDescriptorGetNativeDescriptor(CFFileDescriptorRef f)
{
    return f == nullptr ? -1 : f->fd;
}

void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags types)
{
    if (f == nullptr)
        return;
    PendingWakes wakes;
    std::lock_guard<std::mutex> lock(gLock);
    if (!f->valid)
        return;
    // Only the read and write bits are kept. The loops are woken so that their next poll includes
    // the descriptor.
    f->enabled |= types & (kCFFileDescriptorReadCallBack | kCFFileDescriptorWriteCallBack);
    if (f->source != nullptr)
        for (auto* l : f->source->loops)
            l->wake(wakes);
}

void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef f, CFOptionFlags types)
{
    if (f == nullptr)
        return;
    std::lock_guard<std::mutex> lock(gLock);
    // No wake is needed: a poll already in progress has its readiness filtered against the enabled
    // bits when it returns.
    f->enabled &= ~types;
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef f)
{
    if (f == nullptr)
        return;
    std::vector<CFTypeRef> rel;
    bool closeIt = false;
    {
        PendingWakes wakes;
        std::unique_lock<std::mutex> lk(gLock);
        if (!f->valid)
            return;
        f->valid = false;
        f->enabled = 0;
        // The descriptor's source is invalidated along with it and taken out of every loop, and
        // this waits for any of its call-outs on other threads.
        if (auto* s = f->source) {
            s->valid = false;
            removeSourceFromLoopsLocked(s, rel, nullptr, wakes);
            waitForCallout(s, lk);
        }
        if (f->polling > 0) {
            // Woken above; the descriptor may be closed once no poll holds it.
            wakes.flush();
            gCalloutDone.wait(lk, [f] { return f->polling == 0; });
        }
        closeIt = f->closeOnInvalidate;
    }
    if (closeIt)
        ::close(f->fd);
    releaseAll(rel);
}

Boolean CFFileDescriptorIsValid(CFFileDescriptorRef f)
{
    if (f == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(gLock);
    return f->valid;
}

// Each descriptor has at most one source: later calls return that same source with a new
// reference. The source retains the descriptor, but the descriptor's back pointer is not a
// reference.
CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef, CFFileDescriptorRef f, CFIndex)
{
    if (f == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(gLock);
    if (!f->valid)
        return nullptr;
    if (f->source != nullptr)
        return static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(f->source)));
    auto* s = new __CFRunLoopSource();
    s->fdesc = static_cast<__CFFileDescriptor*>(const_cast<void*>(CFRetain(f)));
    f->source = s;
    return s;
}
