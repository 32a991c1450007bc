#pragma once
// The requests to end the program that come as signals (SIGINT: Ctrl-C,
// SIGTERM, SIGHUP: the terminal closed), delivered on the main run loop: the
// handler only writes the signal's number into a pipe, which a
// file-descriptor source of the main run loop reads, so every front end
// (terminal or window) gets them in its main loop. SIGPIPE is ignored while
// the object lives: writing to a terminal or pipe that is gone fails instead
// of ending the program. One object at a time; main thread.
#include <functional>

#include "platform/CoreFoundation/CFRunLoop.h"

namespace platform::appkit {

class TerminationSignals {
public:
    // `onSignal` runs on the main run loop with the signal's number, once per
    // signal received (signals that come together may be told once).
    explicit TerminationSignals(std::function<void(int signal)> onSignal);
    // The previous handling of the four signals comes back.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    bool installed() const { return installed_; }

private:
    static void onPipe(CFFileDescriptorRef f, CFOptionFlags types, void* info);

    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    CFFileDescriptorRef descriptor_ = nullptr;
    CFRunLoopSourceRef source_ = nullptr;
    bool installed_ = false;
};

}  // namespace platform::appkit
