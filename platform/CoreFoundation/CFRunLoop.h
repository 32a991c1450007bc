#pragma once
// Run loops of the framework stand-in.
//
// Every thread that asks for one (CFRunLoopGetCurrent) gets its own run loop;
// the process's initial thread owns the main run loop, which is also the main
// dispatch queue. Performed blocks, signalled sources, main-queue dispatches,
// due timers and ready file descriptors all pass through one FIFO per run
// loop, so events reach a thread in the order they were posted. Modes are
// accepted and ignored: every source and timer runs in every mode.
//
// A thread's run loop (CFRunLoopGetCurrent) is the thread's own: it is
// released when the thread ends. Another thread that keeps a reference to it
// beyond that retains it (CFRetain) and releases it when done; stopping,
// waking or posting to the loop of a thread that has ended does nothing. The
// main run loop lives for the whole process.
//
// Differences from the system's run loops, relied on by callers:
// - CFRunLoopRun runs until CFRunLoopStop, also while nothing is scheduled.
// - A stop that arrives while the loop is not running makes its next run
//   return at once (a stop is never lost between "ready" and "run").
// - Invalidating a timer, a source or a file-descriptor object from another
//   thread waits until a call-out of that object that is running has
//   returned; afterwards the object never calls out again. From the run
//   loop's own thread (for instance inside the call-out) it does not wait.
//   Invalidating a file-descriptor object also waits until no run loop is
//   inside a poll that includes its descriptor: then it may be closed.
#include <functional>
#include <vector>

#include "platform/CoreFoundation/CFBase.h"

struct __CFRunLoop;
struct __CFRunLoopSource;
struct __CFRunLoopTimer;
struct __CFFileDescriptor;
typedef __CFRunLoop* CFRunLoopRef;
typedef __CFRunLoopSource* CFRunLoopSourceRef;
typedef __CFRunLoopTimer* CFRunLoopTimerRef;
typedef __CFFileDescriptor* CFFileDescriptorRef;
typedef CFStringRef CFRunLoopMode;

extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

enum : SInt32 {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};

CFTypeID CFRunLoopGetTypeID();
CFRunLoopRef CFRunLoopGetCurrent();
CFRunLoopRef CFRunLoopGetMain();
// Runs the calling thread's run loop until it is stopped.
void CFRunLoopRun();
// Runs the calling thread's run loop for at most `seconds` (or until stopped,
// or, with returnAfterSourceHandled, until one event was handled).
SInt32 CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);
Boolean CFRunLoopIsWaiting(CFRunLoopRef rl);
// Queues a callable on the run loop (FIFO, never merged) and wakes it.
void CFRunLoopPerformBlock(CFRunLoopRef rl, CFTypeRef mode, std::function<void()> block);

// Sources (version 0: signalled by hand, performed on the run loop).
struct CFRunLoopSourceContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*perform)(void* info);
};
CFTypeID CFRunLoopSourceGetTypeID();
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef alloc, CFIndex order, CFRunLoopSourceContext* context);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
// Marks the source ready; it is performed once on a later pass of its run
// loop (signals before that pass are merged into one perform).
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

// Timers. fireDate is absolute time (CFAbsoluteTimeGetCurrent); interval 0
// makes a one-shot timer, which invalidates itself after it fired.
struct CFRunLoopTimerContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
};
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);
CFTypeID CFRunLoopTimerGetTypeID();
CFAbsoluteTime CFAbsoluteTimeGetCurrent();
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef alloc, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
CFRunLoopTimerRef CFRunLoopTimerCreateWithHandler(CFAllocatorRef alloc, CFAbsoluteTime fireDate,
                                                  CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                                  std::function<void(CFRunLoopTimerRef)> handler);
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer);

// File-descriptor sources. Call-back kinds are one-shot: after a call-out the
// kind must be enabled again to be called again.
typedef int CFFileDescriptorNativeDescriptor;
enum : CFOptionFlags { kCFFileDescriptorReadCallBack = 1, kCFFileDescriptorWriteCallBack = 2 };
typedef void (*CFFileDescriptorCallBack)(CFFileDescriptorRef f, CFOptionFlags callBackTypes, void* info);
struct CFFileDescriptorContext {
    CFIndex version;
    void* info;
    void* (*retain)(void* info);
    void (*release)(void* info);
    CFStringRef (*copyDescription)(void* info);
};
CFTypeID CFFileDescriptorGetTypeID();
CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef alloc, CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate, CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context);
CFFileDescriptorNativeDescriptor CFFileDescriptorGetNativeDescriptor(CFFileDescriptorRef f);
void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes);
void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes);
void CFFileDescriptorInvalidate(CFFileDescriptorRef f);
Boolean CFFileDescriptorIsValid(CFFileDescriptorRef f);
CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef alloc, CFFileDescriptorRef f, CFIndex order);

namespace platform {
// Keeps `next` in `slot`, retained, in place of what `slot` held (released):
// for an object scheduled on a run loop whose thread may end before it.
void HoldRunLoop(CFRunLoopRef& slot, CFRunLoopRef next);
// For tests: runs the calling thread's run loop until nothing is ready
// (no queued event, no due timer, no ready descriptor); returns the number of
// events handled. Timers that are not yet due are left alone.
size_t RunLoopRunUntilIdle();
// For tests: runs the calling thread's run loop for `seconds` or until stopped.
SInt32 RunLoopRunFor(CFTimeInterval seconds);
// For tests: how many run loops exist (not yet freed), the main one included.
size_t RunLoopsInExistence();
// True when called on the thread that owns the main run loop.
bool IsMainThread();
// The run loop a source was added to first, retained (the caller releases
// it); null when the source is in none.
CFRunLoopRef CopyRunLoopOfSource(CFRunLoopSourceRef source);

// For a toolkit whose own loop drives a run loop on the same thread: what to
// wait for, then RunLoopRunUntilIdle on that thread once any of it is ready.
// The descriptor that wakes the loop (readable when an event was queued).
int RunLoopWakeDescriptor(CFRunLoopRef rl);
// The descriptors of its descriptor sources whose call-backs are enabled.
struct RunLoopDescriptor {
    int fd;
    bool read;
    bool write;
};
std::vector<RunLoopDescriptor> RunLoopDescriptors(CFRunLoopRef rl);
// Seconds until its next timer is due: 0 when one is due or an event is
// queued already, negative when it has no timer.
CFTimeInterval RunLoopNextTimerDelay(CFRunLoopRef rl);
}  // namespace platform
