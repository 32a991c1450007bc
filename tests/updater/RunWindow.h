// The window suites' way of running the program's interface: NSApplicationMain
// on the main run loop, with a driver called there at a fixed period (it takes
// the test's steps and ends the application when the test is done or gives up).
#pragma once

#include <functional>

#include "platform/AppKit/NSApplication.h"
#include "platform/CoreFoundation/CFRunLoop.h"

namespace updater_test {

inline int RunApplicationDriven(double periodSeconds, const std::function<void()>& drive)
{
    CFRunLoopTimerRef driver = CFRunLoopTimerCreateWithHandler(
        nullptr, CFAbsoluteTimeGetCurrent() + periodSeconds, periodSeconds, 0, 0, [&](CFRunLoopTimerRef) { drive(); });
    CFRunLoopAddTimer(CFRunLoopGetMain(), driver, kCFRunLoopCommonModes);
    char name[] = "q620-updater";
    char* argv[] = {name, nullptr};
    const int status = NSApplicationMain(1, argv);
    CFRunLoopTimerInvalidate(driver);
    CFRelease(driver);
    return status;
}

}  // namespace updater_test
