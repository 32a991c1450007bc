#pragma once
// File-system event streams of the framework stand-in. This platform watches
// nothing by itself (no events ever arrive); tests post events with
// platform::fsevents::PostEvent, which reach every started stream watching a
// folder that contains the path, on the stream's run loop.
#include <cstdint>

#include "platform/CoreFoundation/CFRunLoop.h"

struct __FSEventStream;
typedef __FSEventStream* FSEventStreamRef;
typedef const __FSEventStream* ConstFSEventStreamRef;
typedef uint32_t FSEventStreamCreateFlags;
typedef uint32_t FSEventStreamEventFlags;
typedef uint64_t FSEventStreamEventId;

constexpr FSEventStreamEventId kFSEventStreamEventIdSinceNow = 0xFFFFFFFFFFFFFFFFull;
constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagNone = 0;
constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagFileEvents = 0x10;

struct FSEventStreamContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
};
typedef void (*FSEventStreamCallback)(ConstFSEventStreamRef streamRef, void* clientCallBackInfo, size_t numEvents,
                                      void* eventPaths, const FSEventStreamEventFlags eventFlags[],
                                      const FSEventStreamEventId eventIds[]);

FSEventStreamRef FSEventStreamCreate(CFAllocatorRef allocator, FSEventStreamCallback callback,
                                     FSEventStreamContext* context, CFArrayRef pathsToWatch,
                                     FSEventStreamEventId sinceWhen, CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags);
void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, CFRunLoopRef runLoop, CFStringRef runLoopMode);
Boolean FSEventStreamStart(FSEventStreamRef stream);
void FSEventStreamStop(FSEventStreamRef stream);
void FSEventStreamInvalidate(FSEventStreamRef stream);
void FSEventStreamRelease(FSEventStreamRef stream);

namespace platform::fsevents {
// One event on `path` (char** paths in the call-back) with the given flags.
void PostEvent(const char* path, FSEventStreamEventFlags flags);
}  // namespace platform::fsevents
