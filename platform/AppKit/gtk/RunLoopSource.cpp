/*
 * Implements the GSource that lets GLib's main loop wait for and run the main CF run loop. prepare
 * syncs the polled descriptors with what the run loop waits on and turns its next timer delay into
 * GLib's timeout; check reports any polled descriptor with events or a timer that is due; dispatch
 * runs the run loop until it is idle. The map of watched descriptors lives on the heap, is owned
 * by the source and is freed in finalize.
 */
#include "platform/AppKit/gtk/RunLoopSource.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "platform/CoreFoundation/CFRunLoop.h"

namespace platform::appkit {

namespace {

// The tag from g_source_add_unix_fd and the events registered with it, compared on each prepare so
// that modify is called only on a change.
struct Watched {
    gpointer tag;
    GIOCondition events;
};

// `base` must be the first member: GLib allocates sizeof(RunLoopGSource) and hands back a
// GSource*, and the casts depend on that layout.
struct RunLoopGSource {
    GSource base;
    std::map<int, Watched>* watched;  // by descriptor
};

// Makes the source poll exactly the descriptors the run loop waits on now.
void syncDescriptors(RunLoopGSource* s)
{
    CFRunLoopRef loop = CFRunLoopGetMain();
    std::map<int, GIOCondition> wanted;
    if (const int wake = platform::RunLoopWakeDescriptor(loop); wake >= 0)
        wanted[wake] = G_IO_IN;
    for (const auto& d : platform::RunLoopDescriptors(loop)) {
        // Entries start with no events, so a descriptor used for reading and writing, or shared
        // with the wake descriptor, gets the union of both.
        auto& events = wanted[d.fd];
        events = static_cast<GIOCondition>(events | (d.read ? G_IO_IN : 0) | (d.write ? G_IO_OUT : 0));
    }
    auto& watched = *s->watched;
    for (auto it = watched.begin(); it != watched.end();) {
        auto want = wanted.find(it->first);
        if (want == wanted.end()) {
            g_source_remove_unix_fd(&s->base, it->second.tag);
            it = watched.erase(it);
            continue;
        }
        if (want->second != it->second.events) {
            g_source_modify_unix_fd(&s->base, it->second.tag, want->second);
            it->second.events = want->second;
        }
        ++it;
    }
    for (const auto& [fd, events] : wanted)
        if (!watched.count(fd))
            watched[fd] = Watched{g_source_add_unix_fd(&s->base, fd, events), events};
}

gboolean prepare(GSource* source, gint* timeout)
{
    syncDescriptors(reinterpret_cast<RunLoopGSource*>(source));
    const double delay = platform::RunLoopNextTimerDelay(CFRunLoopGetMain());
    // A negative delay means no timer: wait without limit. Otherwise milliseconds are rounded up
    // so GLib never wakes before the timer (2.3 ms becomes 3) and capped at one day to fit a gint;
    // a due timer (0) makes the source ready without polling.
    if (delay < 0) {
        *timeout = -1;
    } else {
        *timeout = static_cast<gint>(std::min(std::ceil(delay * 1000), 24.0 * 3600 * 1000));
    }
    return delay == 0;
}

gboolean check(GSource* source)
{
    auto* s = reinterpret_cast<RunLoopGSource*>(source);
    for (const auto& [fd, w] : *s->watched)
        if (g_source_query_unix_fd(source, w.tag) != 0)
            return TRUE;
    return platform::RunLoopNextTimerDelay(CFRunLoopGetMain()) == 0;
}

gboolean dispatch(GSource*, GSourceFunc, gpointer)
{
    platform::RunLoopRunUntilIdle();
    return G_SOURCE_CONTINUE;
}

void finalize(GSource* source)
{
    auto* s = reinterpret_cast<RunLoopGSource*>(source);
    delete s->watched;
    s->watched = nullptr;
}

GSourceFuncs gFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

MainRunLoopSource::MainRunLoopSource(GMainContext* context)
{
    // GLib allocates the larger struct; `watched` must be set before the source is attached and
    // prepare runs.
    source_ = g_source_new(&gFuncs, sizeof(RunLoopGSource));
    reinterpret_cast<RunLoopGSource*>(source_)->watched = new std::map<int, Watched>();
    g_source_set_name(source_, "main CF run loop");
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_attach(source_, context);
}

MainRunLoopSource::~MainRunLoopSource()
{
    // Destroy detaches it from its context; once the last reference is dropped, finalize frees the
    // map.
    g_source_destroy(source_);
    g_source_unref(source_);
}

}  // namespace platform::appkit
