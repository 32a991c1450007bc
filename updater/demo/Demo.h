#pragma once
// The simulated demo (--demo): the real application and the real libraries
// against a simulated world (sim::UpdaterWorld): the mouse outdated (1.5.22,
// radio build 0x18) with settings of its own, its receiver outdated
// ("RQR_039_004_00035") with the mouse paired; the mouse pairs again shortly
// after the receiver's pairing lock opens. The devices' cross-process locks
// have names of their own (kLockNamePrefix); the receiver library waits for
// the simulated bootloader's answers longer than for a real one's, from then
// on in the process (a busy machine holds the simulator's thread up). The
// user defaults stay in memory, the bundle is the build's DemoResources (test
// images accepted), and Start is pressed one second after the window offers
// it. Each step is told as the controller enters it. At the end the demo
// says whether the mouse runs the two images, whether its settings are back,
// whether the receiver runs the new firmware and whether the mouse is paired
// again; in the window only once the window is closed, which the window's
// last line and the account's last line say while it waits for Close.
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Q620DFUDlg.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "sim/world/UpdaterWorld.h"

class AppDelegate;

namespace q620demo {

class Demo {
public:
    // `resources`: the demo's bundle folder (DemoResources beside the program);
    // `say` prints a line of the demo's account of what happens (none:
    // standard output, each line flushed as it is told);
    // `inWindow`: the run is shown in the window, which waits for Close at the end.
    explicit Demo(const std::string& resources, std::function<void(const std::string&)> say = nullptr,
                  bool inWindow = false);

    // Put before the names of the simulated devices' cross-process locks
    // (after the start that was set before, if any).
    static constexpr const char* kLockNamePrefix = "q620demo_";
    // The window's last line once the run has finished there, also told.
    static constexpr const char* kFinishedInWindow = "Demo finished: close the window to see the checks";
    // Stops pressing; the world goes (call after the device manager was shut down).
    ~Demo();
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    // Prints the checks; the exit status: the application's when all hold,
    // else 2 when the application said 0.
    int finish(int status, std::FILE* out);

    bool flashHoldsImages() const;
    bool settingsBack() const;
    bool receiverUpdated() const;
    bool mousePaired() const;

    // The simulated world (a test makes its devices misbehave).
    sim::UpdaterWorld& world() { return *world_; }

private:
    // Every look at the window: Start pressed once offered.
    void look();
    void pressStartWhenOffered(AppDelegate& delegate);
    // The step the controller enters now.
    void tell(const CQ620DFUDlg& dlg, DFU_STATE state);
    // Tells the line unless it was told before.
    void sayOnce(const std::string& line);

    std::unique_ptr<sim::UpdaterWorld> world_;
    sim::UpdaterWorld::MouseSettings settings_;
    std::vector<sim::Bytes> images_;
    sim::Bytes receiverImage_;  // the signed receiver image, as its .hex holds it
    CFRunLoopTimerRef presser_ = nullptr;
    CFAbsoluteTime offeredAt_ = 0;  // when Start was first seen shown
    bool pressed_ = false;
    std::function<void(const std::string&)> say_;
    bool inWindow_ = false;
    std::set<std::string> toldLines_;  // each line once
    std::string previousLockPrefix_;   // the lock names' start before the demo's
};

}  // namespace q620demo
