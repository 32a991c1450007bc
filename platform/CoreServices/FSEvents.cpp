/*
 * Keeps every created stream in one process-wide registry under a single mutex and delivers the
 * events that PostEvent hands it. PostEvent only considers a stream that has been scheduled on a
 * run loop and then started, and it queues one block per matching stream on that stream's loop.
 * When the block runs, it checks again that the stream is still registered, is the same stream and
 * is still started before calling back. Stop and Invalidate clear started; Release unregisters the
 * stream and releases its context info before freeing it.
 */
#include "platform/CoreServices/FSEvents.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct __FSEventStream {
    FSEventStreamCallback callback = nullptr;
    FSEventStreamContext ctx{};
    std::vector<std::string> paths;
    CFRunLoopRef loop = nullptr;  // retained
    bool started = false;
    bool valid = true;
    // Unique per stream for the whole process, taken from Streams::nextSerial; a queued block
    // compares it so that a new stream allocated at a freed stream's address is not taken for the
    // old one.
    uint64_t serial = 0;
};

namespace {
struct Streams {
    std::mutex mutex;
    std::vector<__FSEventStream*> live;
    uint64_t nextSerial = 1;
    // Shared by all streams: each PostEvent call takes one ID, whether or not any stream receives
    // it.
    FSEventStreamEventId nextEvent = 1;
};
Streams& streams()
{
    static auto* s = new Streams();  // lives for the whole process
    return *s;
}
// True when path is folder itself or lies below it: folder "/a/b" matches "/a/b" and "/a/b/c" but
// not "/a/bc". A folder that ends in '/' or is empty matches by prefix alone.
bool watches(const std::string& folder, const std::string& path)
{
    if (path.compare(0, folder.size(), folder) != 0)
        return false;
    return path.size() == folder.size() || folder.empty() || folder.back() == '/' || path[folder.size()] == '/';
}
}  // namespace

FSEventStreamRef FSEventStreamCreate(CFAllocatorRef, FSEventStreamCallback callback, FSEventStreamContext* context,
                                     CFArrayRef pathsToWatch, FSEventStreamEventId, CFTimeInterval,
                                     FSEventStreamCreateFlags)
{
    if (callback == nullptr)
        return nullptr;
    auto* s = new __FSEventStream();
    s->callback = callback;
    if (context != nullptr) {
        s->ctx = *context;
        // The info as returned by retain is what the call-back receives and what Release later
        // passes to release.
        if (s->ctx.retain != nullptr)
            s->ctx.info = const_cast<void*>(s->ctx.retain(s->ctx.info));
    }
    for (CFIndex i = 0; i < CFArrayGetCount(pathsToWatch); ++i)
        s->paths.push_back(platform::toStdString(CFArrayGetValueAtIndex(pathsToWatch, i)));
    auto& all = streams();
    std::lock_guard<std::mutex> lock(all.mutex);
    s->serial = all.nextSerial++;
    all.live.push_back(s);
    return s;
}

void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, CFRunLoopRef runLoop, CFStringRef)
{
    if (stream == nullptr)
        return;
    std::lock_guard<std::mutex> lock(streams().mutex);
    platform::HoldRunLoop(stream->loop, runLoop);
}

Boolean FSEventStreamStart(FSEventStreamRef stream)
{
    if (stream == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(streams().mutex);
    // A stream that was never scheduled, or was invalidated, cannot start.
    if (!stream->valid || stream->loop == nullptr)
        return false;
    stream->started = true;
    return true;
}

void FSEventStreamStop(FSEventStreamRef stream)
{
    if (stream == nullptr)
        return;
    std::lock_guard<std::mutex> lock(streams().mutex);
    stream->started = false;
}

void FSEventStreamInvalidate(FSEventStreamRef stream)
{
    if (stream == nullptr)
        return;
    std::lock_guard<std::mutex> lock(streams().mutex);
    stream->valid = false;
    stream->started = false;
    platform::HoldRunLoop(stream->loop, nullptr);
}

void FSEventStreamRelease(FSEventStreamRef stream)
{
    if (stream == nullptr)
        return;
    {
        auto& all = streams();
        std::lock_guard<std::mutex> lock(all.mutex);
        all.live.erase(std::remove(all.live.begin(), all.live.end(), stream), all.live.end());
    }
    if (stream->ctx.release != nullptr)
        stream->ctx.release(stream->ctx.info);
    platform::HoldRunLoop(stream->loop, nullptr);
    delete stream;
}

void platform::fsevents::PostEvent(const char* path, FSEventStreamEventFlags flags)
{
    auto& all = streams();
    std::lock_guard<std::mutex> lock(all.mutex);
    FSEventStreamEventId id = all.nextEvent++;
    for (auto* s : all.live) {
        if (!s->started || s->loop == nullptr)
            continue;
        if (std::none_of(s->paths.begin(), s->paths.end(), [&](auto& f) { return watches(f, path); }))
            continue;
        uint64_t serial = s->serial;
        // The path is copied into the block because the caller's string may be gone by the time
        // the run loop runs it.
        CFRunLoopPerformBlock(s->loop, kCFRunLoopDefaultMode, [s, serial, p = std::string(path), flags, id] {
            FSEventStreamCallback cb = nullptr;
            void* info = nullptr;
            {
                auto& st = streams();
                std::lock_guard<std::mutex> l(st.mutex);
                // The stream may have been stopped or released meanwhile.
                bool live =
                    std::find(st.live.begin(), st.live.end(), s) != st.live.end() && s->serial == serial && s->started;
                if (!live)
                    return;
                cb = s->callback;
                info = s->ctx.info;
            }
            const char* paths[1] = {p.c_str()};
            FSEventStreamEventFlags f[1] = {flags};
            FSEventStreamEventId ids[1] = {id};
            // Called outside the lock, so the call-back may itself call stream functions, which
            // take the same non-recursive mutex.
            cb(s, info, 1, paths, f, ids);
        });
    }
}
