// The update controller: the maker's companion configuration application
// must not talk to the mouse while the update runs. It is quit at start and
// relaunched at the end, from where it was found, when it was found running
// in this run.
#include <strings.h>

#include "Q620DFUDlg.h"
#include "platform/AppKit/NSWorkspace.h"

namespace {
constexpr const char* kCompanionIdentifier = "com.korvaine.gaming";
}

void CQ620DFUDlg::ShutdownQworks()
{
    qworksWasRunning = false;
    qworksURL.clear();
    for (const auto& app : NSWorkspace::sharedWorkspace().runningApplications()) {
        if (app && ::strcasecmp(app->bundleIdentifier().c_str(), kCompanionIdentifier) == 0) {
            qworksURL = app->bundleURL();
            app->terminate();
            qworksWasRunning = true;
            return;
        }
    }
}

void CQ620DFUDlg::RestartQworksIfNeeded()
{
    // The error countdown also asks for the relaunch; only a companion found
    // in this run is launched, and only from where it was found.
    if (qworksWasRunning && !qworksURL.empty())
        NSWorkspace::sharedWorkspace().launchApplicationAtURL(
            qworksURL, NSWorkspaceLaunchAsync | NSWorkspaceLaunchWithoutActivation);
}
