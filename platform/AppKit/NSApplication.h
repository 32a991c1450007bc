#pragma once
// The application object of the stand-in and NSApplicationMain.
//
// The application's interface file is code: a loader function, registered
// with platform::appkit::SetMainInterface, that creates the top-level
// objects (the window with its views, the application delegate), connects
// them and returns them. NSApplicationMain loads it, calls awakeFromNib on
// each object, shows the windows that are visible at launch, runs the main
// loop through the AppKit backend until terminate: ends it, releases the
// objects and returns the termination status.
//
// Differences from the system framework, relied on by callers:
// - terminate: returns; NSApplicationMain returns afterwards instead of the
//   process exiting, so that the program can shut its libraries down.
// - The exit status is set with setTerminationStatus (default 0).
#include <functional>
#include <memory>
#include <vector>

#include "platform/AppKit/NSView.h"
#include "platform/AppKit/NSWindow.h"

enum NSApplicationTerminateReply { NSTerminateCancel = 0, NSTerminateNow = 1, NSTerminateLater = 2 };

class NSApplication;

namespace platform::appkit {
void ResetApplication();
}

class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;
    virtual NSApplicationTerminateReply applicationShouldTerminate(NSApplication*) { return NSTerminateNow; }
    virtual void applicationWillTerminate(const NSNotification&) {}
};

class NSApplication : public NSObject {
public:
    static NSApplication& sharedApplication();

    // Not owned.
    void setDelegate(NSApplicationDelegate* delegate) { delegate_ = delegate; }
    NSApplicationDelegate* delegate() const { return delegate_; }

    // Asks the delegate (applicationShouldTerminate); when it agrees, tells it
    // applicationWillTerminate and ends the main loop. Main thread only.
    void terminate(NSObject* sender);
    // Runs the main loop through the backend until terminate (returns at once
    // when terminate was carried out already).
    void run();
    bool isRunning() const { return running_; }
    // terminate: was carried out.
    bool isTerminated() const { return terminated_; }
    int terminationStatus() const { return status_; }
    void setTerminationStatus(int status) { status_ = status; }

private:
    friend void platform::appkit::ResetApplication();
    NSApplicationDelegate* delegate_ = nullptr;
    bool running_ = false;
    bool terminated_ = false;
    int status_ = 0;
};

namespace platform::appkit {

// The top-level objects of a loaded interface file.
struct Nib {
    std::vector<std::shared_ptr<NSObject>> objects;
};
using InterfaceLoader = std::function<Nib()>;

// The interface file that NSApplicationMain loads.
void SetMainInterface(InterfaceLoader loader);
// Calls the loader, then awakeFromNib on each object in order.
Nib LoadInterface(const InterfaceLoader& loader);
// Tests: the shared application forgets its delegate, its termination and
// its status.
void ResetApplication();

}  // namespace platform::appkit

int NSApplicationMain(int argc, char** argv);
