// GLib's main loop runs the main CF run loop: blocks posted from other
// threads, ready descriptors and due timers, in the run loop's own order,
// each waking GLib's loop by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/AppKit/gtk/RunLoopSource.h"
#include "platform/CoreFoundation/CFRunLoop.h"

namespace {

// Holds everything the loop's callbacks touch. The destructor joins the poster before releasing
// the timer, closing the pipe and unreferencing the loop.
struct LoopRun {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::vector<std::string> seen;
    int pipe[2] = {-1, -1};
    CFRunLoopTimerRef timer = nullptr;
    std::thread poster;
    bool timedOut = false;
    ~LoopRun()
    {
        if (poster.joinable())
            poster.join();
        if (timer)
            CFRelease(timer);
        for (int fd : pipe)
            if (fd >= 0)
                ::close(fd);
        g_main_loop_unref(loop);
    }
};

// Any earlier poster is joined first: assigning to a std::thread that is still joinable would call
// std::terminate. The name is copied into the block, but run is captured by reference and must
// outlive it.
void postFromAnotherThread(LoopRun& run, std::string name, bool quit)
{
    if (run.poster.joinable())
        run.poster.join();
    run.poster = std::thread([&run, name, quit] {
        CFRunLoopPerformBlock(CFRunLoopGetMain(), nullptr, [&run, name, quit] {
            run.seen.push_back(name);
            if (quit)
                g_main_loop_quit(run.loop);
        });
    });
}

TEST(MainRunLoopSource, GLibsLoopRunsTheMainRunLoopInItsOwnOrder)
{
    platform::appkit::MainRunLoopSource source;
    LoopRun run;
    ASSERT_EQ(::pipe(run.pipe), 0);
    // Blocks queued from another thread before GLib's loop runs.
    for (const char* name : {"block 1", "block 2", "block 3"})
        postFromAnotherThread(run, name, false);
    run.poster.join();
    // A descriptor made ready; its call-out starts a timer 20 ms later, whose
    // call-out has another thread post the block that ends the loop.
    CFFileDescriptorContext context{0, &run, nullptr, nullptr, nullptr};
    CFFileDescriptorRef descriptor = CFFileDescriptorCreate(
        nullptr, run.pipe[0], false,
        [](CFFileDescriptorRef, CFOptionFlags, void* info) {
            auto& run = *static_cast<LoopRun*>(info);
            char byte;
            // Reading the single byte empties the pipe, so the descriptor stops being readable.
            ASSERT_EQ(::read(run.pipe[0], &byte, 1), 1);
            run.seen.push_back("descriptor");
            // A one-shot timer (interval 0), due 0.02 s after the descriptor's call-out.
            run.timer = CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + 0.02, 0, 0, 0,
                                                        [&run](CFRunLoopTimerRef) {
                                                            run.seen.push_back("timer");
                                                            postFromAnotherThread(run, "late block", true);
                                                        });
            CFRunLoopAddTimer(CFRunLoopGetMain(), run.timer, kCFRunLoopDefaultMode);
        },
        &context);
    CFRunLoopSourceRef descriptorSource = CFFileDescriptorCreateRunLoopSource(nullptr, descriptor, 0);
    CFRunLoopAddSource(CFRunLoopGetMain(), descriptorSource, kCFRunLoopDefaultMode);
    CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
    // The write makes the read end ready before GLib's loop starts.
    ASSERT_EQ(::write(run.pipe[1], "x", 1), 1);

    // The guard stops the loop after 2 s if the late block never arrives. It removes its own
    // source by returning G_SOURCE_REMOVE.
    const guint guard = g_timeout_add(
        2000,
        [](gpointer data) {
            auto& run = *static_cast<LoopRun*>(data);
            run.timedOut = true;
            g_main_loop_quit(run.loop);
            return G_SOURCE_REMOVE;
        },
        &run);
    g_main_loop_run(run.loop);
    // The guard is removed only if it did not fire, since a fired guard has already removed
    // itself.
    if (!run.timedOut)
        g_source_remove(guard);

    EXPECT_FALSE(run.timedOut);
    // Queued blocks come first, then the ready descriptor, then the timer, then the block posted
    // from the timer.
    EXPECT_EQ(run.seen,
              (std::vector<std::string>{"block 1", "block 2", "block 3", "descriptor", "timer", "late block"}));
    // The descriptor is invalidated before its source and itself are released; the timer is
    // released by LoopRun.
    CFFileDescriptorInvalidate(descriptor);
    CFRelease(descriptorSource);
    CFRelease(descriptor);
}

}  // namespace
