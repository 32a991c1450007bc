/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of a callback on the main run loop. The handler
 * writes each signal's number as one byte into a non-blocking pipe, and a CFFileDescriptor on the
 * pipe's read end drains it and calls the callback per byte. Only one instance installs at a time,
 * as tracked by gSignalFd; a second one installs nothing. While installed, SIGPIPE is ignored, and
 * the destructor restores the previous actions, then closes the pipe.
 */
#include "platform/AppKit/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace platform::appkit {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe the handler writes to; -1 when none is installed.
std::atomic<int> gSignalFd{-1};
// The actions replaced, indexed as kSignals, and restored by the destructor.
struct sigaction gPrevious[3];
struct sigaction gPreviousPipe;

void onSignal(int signal)
{
    // After uninstalling, the value is -1, so a late signal is dropped.
    const int fd = gSignalFd.load();
    if (fd < 0)
        return;
    // errno is saved and restored so the interrupted code does not see the write's error.
    const int saved = errno;
    const char number = static_cast<char>(signal);
    (void)!::write(fd, &number, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal))
{
    if (gSignalFd.load() >= 0)
        return;  // another one is installed
    // If the pipe cannot be made, nothing is installed and installed_ stays false.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    CFFileDescriptorContext context{0, this, nullptr, nullptr, nullptr};
    descriptor_ = CFFileDescriptorCreate(nullptr, pipe_[0], false, &TerminationSignals::onPipe, &context);
    source_ = CFFileDescriptorCreateRunLoopSource(nullptr, descriptor_, 0);
    // Common modes, so signals are handled whichever mode the main loop runs in.
    CFRunLoopAddSource(CFRunLoopGetMain(), source_, kCFRunLoopCommonModes);
    CFFileDescriptorEnableCallBacks(descriptor_, kCFFileDescriptorReadCallBack);
    // Published before the handlers are installed, so a signal arriving just afterwards finds the
    // pipe.
    gSignalFd.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = platform::appkit::onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART restarts system calls that the signal interrupted.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &action, &gPrevious[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &gPreviousPipe);
    installed_ = true;
}

TerminationSignals::~TerminationSignals()
{
    if (installed_) {
        for (int i = 0; i < 3; ++i)
            ::sigaction(kSignals[i], &gPrevious[i], nullptr);
        ::sigaction(SIGPIPE, &gPreviousPipe, nullptr);
        // Cleared after the old actions are back, so the handler stops writing.
        gSignalFd.store(-1);
    }
    if (descriptor_)
        CFFileDescriptorInvalidate(descriptor_);
    if (source_)
        CFRelease(source_);
    if (descriptor_)
        CFRelease(descriptor_);
    for (int& fd : pipe_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::onPipe(CFFileDescriptorRef f, CFOptionFlags, void* info)
{
    auto* self = static_cast<TerminationSignals*>(info);
    char numbers[64];
    ssize_t n;
    std::vector<int> received;
    // Reads until the non-blocking pipe is empty, so several signals are handled in one callout,
    // in the order they arrived.
    while ((n = ::read(self->pipe_[0], numbers, sizeof numbers)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            received.push_back(numbers[i]);
    CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
    for (int signal : received)
        if (self->onSignal_)
            self->onSignal_(signal);
}

}  // namespace platform::appkit
