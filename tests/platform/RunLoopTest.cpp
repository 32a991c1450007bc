/*
 * Tests the run loop, timer and file-descriptor source layer together with the main dispatch
 * queue. Tests on the main thread drive its loop with RunLoopRunUntilIdle, RunLoopRunFor or
 * PumpUntil. LoopThread gives a thread running its own loop, and sync runs code on that thread.
 * DeferredCall, TimerProbe, FdProbe and LateProbe keep the counts and values a call-out leaves
 * behind for the checks. The cases cover which loop each thread gets, one order for every kind of
 * post to the main loop, coalesced source signals, stopping, a loop's lifetime after its thread
 * ends, the wake descriptor's pending count, and when timers and descriptor call-outs may fire.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/dispatch/dispatch.h"

using namespace std::chrono_literals;
using platform_test::LoopThread;
using platform_test::PumpUntil;
using platform_test::WaitUntil;

namespace {

// A deferred call in the style of a state change handed to the main thread:
// a fresh source per call, added to the main run loop, signalled, and
// invalidated by its own perform.
struct DeferredCall {
    std::function<void()> fn;
    CFRunLoopSourceRef source = nullptr;
    // Runs the call, then invalidates and releases its own source and deletes itself, so each post
    // performs at most once and cleans up after itself.
    static void perform(void* info)
    {
        auto* call = static_cast<DeferredCall*>(info);
        call->fn();
        CFRunLoopSourceInvalidate(call->source);
        CFRelease(call->source);
        delete call;
    }
    // Builds one source per call with the call as info, adds it to the main loop in common modes,
    // signals it and wakes the loop so a waiting main thread sees it.
    static void post(std::function<void()> fn)
    {
        // Heap-allocated because it must outlive post; perform frees it.
        auto* call = new DeferredCall{std::move(fn)};
        CFRunLoopSourceContext ctx{};
        ctx.info = call;
        ctx.perform = &DeferredCall::perform;
        call->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &ctx);
        CFRunLoopAddSource(CFRunLoopGetMain(), call->source, kCFRunLoopCommonModes);
        // Added before signalled, so the signal lands on a source the main loop already holds.
        CFRunLoopSourceSignal(call->source);
        CFRunLoopWakeUp(CFRunLoopGetMain());
    }
};

}  // namespace

TEST(RunLoop, MainLoopIsTheMainThreadsAndEachThreadHasItsOwn)
{
    // Tests run on the main thread, which the equality below relies on.
    ASSERT_TRUE(platform::IsMainThread());
    EXPECT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());
    LoopThread a, b;
    EXPECT_NE(a.loop(), b.loop());
    EXPECT_NE(a.loop(), CFRunLoopGetMain());
    CFRunLoopRef seen = nullptr;
    // sync runs the lambda on thread a, where the current loop must be a's.
    a.sync([&] { seen = CFRunLoopGetCurrent(); });
    EXPECT_EQ(seen, a.loop());
}

// Performed blocks, signalled sources and main-queue dispatches posted from
// several threads reach the main thread in exactly the order they were posted.
TEST(RunLoop, OneFifoForBlocksSourcesAndMainQueueAcrossThreads)
{
    constexpr int kThreads = 4, kPerThread = 150;
    std::mutex postOrder;  // makes "posted before" a total order
    int nextTicket = 0;
    std::vector<int> received;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::lock_guard<std::mutex> lock(postOrder);
                // Tickets are taken and posts made under the lock, so ticket order is the order of
                // posting across all threads.
                int ticket = nextTicket++;
                // received is only touched on the main thread, where every post runs, so it needs
                // no lock of its own.
                auto record = [&received, ticket] { received.push_back(ticket); };
                // (t + i) % 3 rotates the three kinds, e.g. t = 1, i = 1 gives 2, a main-queue
                // dispatch, so each thread mixes all of them.
                switch ((t + i) % 3) {
                    case 0:
                        CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopCommonModes, record);
                        break;
                    case 1:
                        DeferredCall::post(record);
                        break;
                    default:
                        dispatch_async(dispatch_get_main_queue(), record);
                        break;
                }
            }
        });
    }
    for (auto& p : posters)
        p.join();
    // 4 threads times 150 posts is 600 tickets, pumped on the main loop until all have arrived.
    ASSERT_TRUE(PumpUntil([&] { return received.size() == kThreads * kPerThread; }));
    // Ticket i must sit at index i; any reordering between kinds or threads fails here.
    for (size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], static_cast<int>(i));
}

TEST(RunLoop, PerformedBlocksAreNeverMerged)
{
    int runs = 0;
    for (int i = 0; i < 5; ++i)
        CFRunLoopPerformBlock(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, [&] { ++runs; });
    // The count returned matches the call-outs run, here one per block.
    EXPECT_EQ(platform::RunLoopRunUntilIdle(), 5u);
    EXPECT_EQ(runs, 5);
}

TEST(RunLoop, SourceSignalledTwiceBeforeItsTurnPerformsOnce)
{
    int performs = 0;
    CFRunLoopSourceContext ctx{};
    ctx.info = &performs;
    ctx.perform = [](void* info) { ++*static_cast<int*>(info); };
    CFRunLoopSourceRef src = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &ctx);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), src, kCFRunLoopDefaultMode);
    // Two signals before the loop runs leave one pending perform.
    CFRunLoopSourceSignal(src);
    CFRunLoopSourceSignal(src);
    platform::RunLoopRunUntilIdle();
    EXPECT_EQ(performs, 1);
    // Signalled once more, then invalidated before the loop runs.
    CFRunLoopSourceSignal(src);
    CFRunLoopSourceInvalidate(src);  // an invalidated source never performs
    platform::RunLoopRunUntilIdle();
    EXPECT_EQ(performs, 1);
    CFRelease(src);
}

TEST(RunLoop, StopFromAnotherThreadEndsRun)
{
    std::atomic<bool> returned{false};
    CFRunLoopRef loop = nullptr;
    // The latch keeps the main thread from reading loop before the worker has set it.
    std::latch ready(1);
    std::thread t([&] {
        loop = CFRunLoopGetCurrent();
        ready.count_down();
        CFRunLoopRun();
        returned = true;
    });
    ready.wait();
    // Gives the worker time to be inside CFRunLoopRun before it is stopped.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);  // runs while nothing is scheduled
    // Stops the loop from another thread; join returning shows CFRunLoopRun ended.
    CFRunLoopStop(loop);
    t.join();
    EXPECT_TRUE(returned);
}

// Wakers signal a loop's wake descriptor after releasing the run-loop lock;
// a loop whose thread ends while they do keeps the descriptor open until the
// last of them is done (under ThreadSanitizer a write racing the close is a
// reported race), and every block posted before the end either ran or was dropped.
TEST(RunLoop, WakersRacingTheEndOfTheLoopsThread)
{
    // Twenty rounds vary how the end of the owner thread interleaves with the posters.
    for (int round = 0; round < 20; ++round) {
        std::atomic<CFRunLoopRef> loop{nullptr};
        std::atomic<bool> posting{true};
        std::thread owner([&] {
            CFRunLoopRef own = CFRunLoopGetCurrent();
            CFRetain(own);  // the posters use it after the thread ended
            loop = own;
            // Runs in 1 ms slices that also return after a source is handled, so the loop re-reads
            // posting often.
            while (posting)
                CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.001, true);
        });
        // Posters may start only once the loop is published.
        ASSERT_TRUE(WaitUntil([&] { return loop.load() != nullptr; }));
        std::vector<std::thread> posters;
        // Ensures all four posters are running before the owner is told to stop.
        std::latch started(4);
        for (int i = 0; i < 4; ++i)
            posters.emplace_back([&] {
                started.count_down();
                for (int n = 0; n < 200; ++n) {
                    // Each iteration posts, wakes and stops in turn, so all three calls meet a
                    // loop whose thread may already have ended.
                    CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [] {});
                    CFRunLoopWakeUp(loop);
                    CFRunLoopStop(loop);
                }
            });
        started.wait();
        posting = false;  // the loop's thread ends while the posters go on
        owner.join();
        for (auto& p : posters)
            p.join();
        // Balances the owner's retain; this last release frees the loop after every poster is
        // done.
        CFRelease(loop);
    }
    SUCCEED();
}

// A thread's run loop is freed when the thread ends, unless someone retained
// it: then it stays valid until the last release, and stopping, waking or
// posting to it does nothing (a posted block is dropped at once). The main
// run loop lives on.
TEST(RunLoop, AThreadsLoopGoesWithItsThreadUnlessRetained)
{
    CFRunLoopRef main = CFRunLoopGetMain();
    const size_t before = platform::RunLoopsInExistence();
    // A thread that used its loop without retaining it leaves the count where it was once joined.
    std::thread([] { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.001, false); }).join();
    EXPECT_EQ(platform::RunLoopsInExistence(), before);

    CFRunLoopRef kept = nullptr;
    std::thread([&] {
        kept = CFRunLoopGetCurrent();
        CFRetain(kept);
        // Two references inside the thread, this retain and the one the thread holds; the thread's
        // goes when it ends, leaving one.
        EXPECT_EQ(CFGetRetainCount(kept), 2);
    }).join();
    ASSERT_EQ(platform::RunLoopsInExistence(), before + 1);
    EXPECT_EQ(CFGetRetainCount(kept), 1);
    auto token = std::make_shared<int>(0);
    // The block captures a copy of token; a use count of 1 right after the call shows the block
    // was destroyed at once, not queued.
    CFRunLoopPerformBlock(kept, kCFRunLoopDefaultMode, [token] { ++*token; });
    EXPECT_EQ(token.use_count(), 1);
    CFRunLoopWakeUp(kept);
    CFRunLoopStop(kept);
    // Wake and stop on the dead thread's loop leave it not waiting.
    EXPECT_FALSE(CFRunLoopIsWaiting(kept));
    CFRelease(kept);
    EXPECT_EQ(platform::RunLoopsInExistence(), before);
    EXPECT_EQ(*token, 0);

    CFRelease(main);
    EXPECT_EQ(CFRunLoopGetMain(), main);
    EXPECT_EQ(platform::RunLoopsInExistence(), before);
}

namespace {
// The signals a loop's wake descriptor holds, not yet read by the loop (read
// from the kernel's description of the descriptor, which leaves them there).
long WakeSignalsPending(CFRunLoopRef loop)
{
    // The wake descriptor's fdinfo file under /proc, where Linux lists an eventfd's counter as
    // eventfd-count in hex.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(platform::RunLoopWakeDescriptor(loop)));
    std::string word;
    // Scans word by word for the eventfd-count: label and parses the next word in base 16; -1
    // means the label never appeared.
    while (info >> word)
        if (word == "eventfd-count:" && info >> word)
            return std::stol(word, nullptr, 16);
    return -1;
}
}  // namespace

// Posts that come before the loop has looked at its queue wake it once: the
// first signals its descriptor, the others (from other threads, or from the
// loop's own call-out) add nothing to it; every post runs.
TEST(RunLoop, PostsBeforeTheLoopLooksSignalItOnce)
{
    // Drains pending work so the count starts at 0.
    platform::RunLoopRunUntilIdle();
    ASSERT_EQ(WakeSignalsPending(CFRunLoopGetMain()), 0);
    std::atomic<int> ran{0};
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i)
            CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [&] { ++ran; });
    });
    poster.join();
    // Five posts from another thread leave one signal, not five.
    EXPECT_EQ(WakeSignalsPending(CFRunLoopGetMain()), 1);
    long insideCallout = -1;
    // This block runs inside the loop, so its posts and wake come from the loop's own call-out.
    CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [&] {
        for (int i = 0; i < 3; ++i)
            CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [&] { ++ran; });
        CFRunLoopWakeUp(CFRunLoopGetMain());
        insideCallout = WakeSignalsPending(CFRunLoopGetMain());
    });
    // Nine call-outs: the five earlier blocks, this outer block and the three it posts; ran
    // reaches 8 because the outer block does not increment it.
    EXPECT_EQ(platform::RunLoopRunUntilIdle(), 9u);
    EXPECT_EQ(ran, 8);
    EXPECT_EQ(insideCallout, 1);
    // Running to idle read the descriptor, leaving 0.
    EXPECT_EQ(WakeSignalsPending(CFRunLoopGetMain()), 0);
    // Read: the next post signals again.
    CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [&] { ++ran; });
    EXPECT_EQ(WakeSignalsPending(CFRunLoopGetMain()), 1);
    EXPECT_EQ(platform::RunLoopRunUntilIdle(), 1u);
    EXPECT_EQ(ran, 9);
}

TEST(RunLoop, StopBeforeRunIsNotLost)
{
    std::latch stopped(1);
    std::thread t([&] {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        // Stops the loop before it ever runs; the stop must be kept for CFRunLoopRun.
        CFRunLoopStop(loop);
        stopped.count_down();
        CFRunLoopRun();  // returns at once
    });
    stopped.wait();
    // The test passes by this join returning; a lost stop would hang it.
    t.join();
    SUCCEED();
}

TEST(RunLoop, RunForTimesOutAndRunUntilIdleLeavesFutureTimers)
{
    auto start = std::chrono::steady_clock::now();
    // With nothing to do, the loop runs the full 30 ms and reports a time-out.
    EXPECT_EQ(platform::RunLoopRunFor(0.03), kCFRunLoopRunTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    int fired = 0;
    // Fires 10 s from now with interval 0; RunLoopRunUntilIdle must return 0 without waiting for
    // it.
    CFRunLoopTimerRef t = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 10, 0, 0, 0,
                                                          [&](CFRunLoopTimerRef) { ++fired; });
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
    EXPECT_EQ(platform::RunLoopRunUntilIdle(), 0u);
    EXPECT_EQ(fired, 0);
    // Invalidated before release so the loop no longer holds it.
    CFRunLoopTimerInvalidate(t);
    CFRelease(t);
}

namespace {
struct TimerProbe {
    std::atomic<int> fires{0};
    // Atomic since fires may be read from a thread other than the one running the call-out.
    static void callout(CFRunLoopTimerRef, void* info) { static_cast<TimerProbe*>(info)->fires++; }
    // Fire date is now plus delay, and interval 0 gives a one-shot; info is the probe, so the
    // probe must outlive the timer's scheduling.
    CFRunLoopTimerRef make(double delay, double interval)
    {
        CFRunLoopTimerContext ctx{};
        ctx.info = this;
        return CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + delay, interval, 0, 0,
                                    &TimerProbe::callout, &ctx);
    }
};
}  // namespace

TEST(RunLoopTimer, OneShotFiresOnceAndInvalidatesItself)
{
    TimerProbe probe;
    CFRunLoopTimerRef t = probe.make(0.01, 0);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
    ASSERT_TRUE(PumpUntil([&] { return probe.fires == 1; }));
    // Runs 30 ms more to show no second fire.
    platform::RunLoopRunFor(0.03);
    EXPECT_EQ(probe.fires, 1);
    EXPECT_FALSE(CFRunLoopTimerIsValid(t));
    CFRelease(t);
}

TEST(RunLoopTimer, RepeatingFiresUntilInvalidated)
{
    TimerProbe probe;
    CFRunLoopTimerRef t = probe.make(0.005, 0.005);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
    // Pumps until three fires of the 5 ms timer.
    ASSERT_TRUE(PumpUntil([&] { return probe.fires >= 3; }));
    CFRunLoopTimerInvalidate(t);
    int after = probe.fires;
    platform::RunLoopRunFor(0.03);
    // 30 ms after invalidation, six periods, with not one more fire.
    EXPECT_EQ(probe.fires, after);
    CFRelease(t);
}

TEST(RunLoopTimer, InvalidatedBeforeItsDateNeverFires)
{
    TimerProbe probe;
    CFRunLoopTimerRef t = probe.make(0.01, 0.01);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
    // Invalidated at once, so the 40 ms run spans four fire dates that must not fire.
    CFRunLoopTimerInvalidate(t);
    platform::RunLoopRunFor(0.04);
    EXPECT_EQ(probe.fires, 0);
    CFRelease(t);
}

TEST(RunLoopTimer, InvalidatedFromItsOwnCalloutStops)
{
    int fires = 0;
    // Fire date now, period 2 ms; the handler invalidates its own timer on the second fire.
    CFRunLoopTimerRef t = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0.002, 0, 0,
                                                          [&](CFRunLoopTimerRef self) {
                                                              if (++fires == 2)
                                                                  CFRunLoopTimerInvalidate(self);
                                                          });
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
    ASSERT_TRUE(PumpUntil([&] { return fires == 2; }));
    // 20 ms, ten more periods, with no third fire.
    platform::RunLoopRunFor(0.02);
    EXPECT_EQ(fires, 2);
    CFRelease(t);
}

// Invalidation from another thread while the call-out runs waits for it and
// is final: no call-out starts after CFRunLoopTimerInvalidate returned.
TEST(RunLoopTimer, InvalidatedWhileFiringFromAnotherThread)
{
    LoopThread worker;
    std::latch inCallout(1), release(1);
    std::atomic<bool> invalidated{false}, firedAfterInvalidate{false}, calloutDone{false};
    std::atomic<int> fires{0};
    CFRunLoopTimerRef t = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0.001, 0, 0,
                                                          [&](CFRunLoopTimerRef) {
                                                              // A call-out that starts after Invalidate returned
                                                              // would set firedAfterInvalidate.
                                                              if (invalidated)
                                                                  firedAfterInvalidate = true;
                                                              if (fires++ == 0) {
                                                                  inCallout.count_down();
                                                                  release.wait();
                                                                  // Keeps the first call-out running for 10 ms after
                                                                  // release, so the Invalidate below is called while
                                                                  // it still runs.
                                                                  std::this_thread::sleep_for(10ms);
                                                                  calloutDone = true;
                                                              }
                                                          });
    CFRunLoopAddTimer(worker.loop(), t, kCFRunLoopCommonModes);
    inCallout.wait();
    release.count_down();
    // Called while the first call-out sleeps; it must block until that call-out returns.
    CFRunLoopTimerInvalidate(t);
    EXPECT_TRUE(calloutDone);  // waited for the running call-out
    invalidated = true;
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(firedAfterInvalidate);
    // The 1 ms timer never fired again after the long first call-out.
    EXPECT_EQ(fires, 1);
    CFRelease(t);
}

TEST(RunLoopTimer, NeverFiresAfterInvalidationUnderLoad)
{
    LoopThread worker;
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> invalidated{false}, late{false};
        std::atomic<int> fires{0};
        CFRunLoopTimerRef t = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0.0005,
                                                              0, 0, [&](CFRunLoopTimerRef) {
                                                                  if (invalidated)
                                                                      late = true;
                                                                  fires++;
                                                              });
        CFRunLoopAddTimer(worker.loop(), t, kCFRunLoopCommonModes);
        // Waits 0, 300, 600, 900 or 1200 microseconds by round % 5, e.g. round 7 waits 600, so
        // invalidation lands at varying points of the 0.5 ms period.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 5)));
        CFRunLoopTimerInvalidate(t);
        // Set only after Invalidate returned, so late marks a call-out that began after it.
        invalidated = true;
        worker.sync([] {});  // let anything queued on the worker run
        EXPECT_FALSE(late) << "round " << round;
        CFRelease(t);
    }
}

TEST(RunLoopTimer, TimerOnADeadThreadsLoopNeverFires)
{
    TimerProbe probe;
    CFRunLoopTimerRef t = probe.make(0.005, 0);
    // Added to a thread's loop from that thread, which ends without ever running it.
    std::thread([&] { CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes); }).join();
    // Four times the 5 ms delay passes with no fire.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.fires, 0);
    CFRunLoopTimerInvalidate(t);
    CFRelease(t);
}

namespace {
struct FdProbe {
    int reads = 0;
    char last = 0;
    bool reenable = true;
    // On a read event reads one byte, keeps it in last and counts the call-out; re-enables read
    // call-outs only when reenable is set.
    static void callout(CFFileDescriptorRef f, CFOptionFlags types, void* info)
    {
        auto* p = static_cast<FdProbe*>(info);
        if (types & kCFFileDescriptorReadCallBack) {
            char c;
            if (::read(CFFileDescriptorGetNativeDescriptor(f), &c, 1) == 1)
                p->last = c;
            ++p->reads;
        }
        if (p->reenable)
            CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
    }
};
}  // namespace

TEST(RunLoopFileDescriptor, ReadCallbacksAreOneShotUntilEnabledAgain)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FdProbe probe;
    // With reenable false, each enable yields at most one call-out.
    probe.reenable = false;
    CFFileDescriptorContext ctx{};
    ctx.info = &probe;
    // closeOnInvalidate is true, so invalidation closes fds[0].
    CFFileDescriptorRef f = CFFileDescriptorCreate(kCFAllocatorDefault, fds[0], true, &FdProbe::callout, &ctx);
    CFRunLoopSourceRef src = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, f, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), src, kCFRunLoopDefaultMode);
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    // Callbacks start disabled: a byte waits but no call-out runs.
    platform::RunLoopRunFor(0.02);
    EXPECT_EQ(probe.reads, 0);  // not enabled yet
    CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
    ASSERT_TRUE(PumpUntil([&] { return probe.reads == 1; }));
    EXPECT_EQ(probe.last, 'a');
    ASSERT_EQ(::write(fds[1], "b", 1), 1);
    platform::RunLoopRunFor(0.02);
    EXPECT_EQ(probe.reads, 1);  // one-shot: not enabled again
    CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
    ASSERT_TRUE(PumpUntil([&] { return probe.reads == 2; }));
    EXPECT_EQ(probe.last, 'b');
    CFFileDescriptorInvalidate(f);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed on invalidation
    CFRelease(src);
    CFRelease(f);
    ::close(fds[1]);
}

TEST(RunLoopFileDescriptor, DescriptorOnAnotherThreadsLoopAndInvalidationFromOutside)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    LoopThread worker;
    std::atomic<int> reads{0};
    std::atomic<std::thread::id> where;
    struct Ctx {
        std::atomic<int>* reads;
        std::atomic<std::thread::id>* where;
    } c{&reads, &where};
    CFFileDescriptorContext ctx{};
    ctx.info = &c;
    // closeOnInvalidate is false, so the test closes fds[0] itself.
    CFFileDescriptorRef f = CFFileDescriptorCreate(
        kCFAllocatorDefault, fds[0], false,
        [](CFFileDescriptorRef fd, CFOptionFlags, void* info) {
            auto* cc = static_cast<Ctx*>(info);
            char buf[8];
            // Drains in 8-byte reads until one comes back short; the descriptor is non-blocking,
            // so the read that finds the pipe empty returns at once instead of waiting.
            while (::read(CFFileDescriptorGetNativeDescriptor(fd), buf, sizeof buf) == sizeof buf) {}
            *cc->where = std::this_thread::get_id();
            (*cc->reads)++;
            // Re-enables so the next byte gets its own call-out.
            CFFileDescriptorEnableCallBacks(fd, kCFFileDescriptorReadCallBack);
        },
        &ctx);
    // Set after creation but before the source is added, so the drain loop never blocks.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    CFRunLoopSourceRef src = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, f, 0);
    CFRunLoopAddSource(worker.loop(), src, kCFRunLoopDefaultMode);
    // Callbacks start disabled and are enabled once here; the worker's loop then watches the
    // descriptor.
    CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return reads >= 1; }));
    // The call-out ran on the worker, the thread whose loop holds the source.
    EXPECT_EQ(where.load(), worker.id());
    // Invalidated from the main thread while the source sits on the worker's loop.
    CFFileDescriptorInvalidate(f);
    int before = reads;
    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    // Lets the worker handle anything pending; the sleep gives a late call-out time to show up.
    worker.sync([] {});
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(reads, before);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);  // not closed: closeOnInvalidate was false
    CFRelease(src);
    CFRelease(f);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Decided by the fire date the timer holds at its late fire, not by counting
// fires: on a loaded machine the loop may fairly be late again for the next one.
TEST(RunLoopTimer, MissedFireDatesOfABusyLoopAreSkipped)
{
    struct LateProbe {
        std::atomic<int> fires{0};
        CFAbsoluteTime nextAtFirstFire = 0;
        static void callout(CFRunLoopTimerRef timer, void* info)
        {
            auto* self = static_cast<LateProbe*>(info);
            if (self->fires++ == 0) {
                // Only the first fire records the next date, taken while the timer is late.
                self->nextAtFirstFire = CFRunLoopTimerGetNextFireDate(timer);
            }
        }
    } probe;
    constexpr double kPeriod = 0.002;
    CFRunLoopTimerContext ctx{};
    ctx.info = &probe;
    // First fire date is one period from now.
    const CFAbsoluteTime first = CFAbsoluteTimeGetCurrent() + kPeriod;
    CFRunLoopTimerRef t = CFRunLoopTimerCreate(kCFAllocatorDefault, first, kPeriod, 0, 0, &LateProbe::callout, &ctx);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
    std::this_thread::sleep_for(30ms);  // the loop is busy elsewhere: at least 14 fire dates pass
    // The result is checked against 10 periods, 20 ms past first, which is below the 30 ms slept
    // and leaves room on a loaded machine.
    ASSERT_TRUE(PumpUntil([&] { return probe.fires >= 1; }));
    // Made up one by one, the next date would be first + 2 periods, long past.
    EXPECT_GE(probe.nextAtFirstFire, first + 10 * kPeriod);
    // A second fire shows the timer keeps repeating after the skip.
    ASSERT_TRUE(PumpUntil([&] { return probe.fires >= 2; }));
    CFRunLoopTimerInvalidate(t);
    CFRelease(t);
}
