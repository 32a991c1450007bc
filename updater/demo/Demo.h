#pragma once
// The simulated demo (--demo): the real application and the real libraries
// against a simulated world (sim::UpdaterWorld): the mouse outdated (1.5.22,
// radio build 0x18) with settings of its own, its receiver up to date with
// the mouse paired. The user defaults stay in memory, the bundle is the
// build's DemoResources (test images accepted), and Start is pressed one
// second after the window offers it. At the end the demo says whether the
// mouse's flash holds the two images and whether its settings are back.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CFRunLoop.h"
#include "sim/world/UpdaterWorld.h"

namespace q620demo {

class Demo {
public:
    // `resources`: the demo's bundle folder (DemoResources beside the program).
    explicit Demo(const std::string& resources);
    // Stops pressing; the world goes (call after the device manager was shut down).
    ~Demo();
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    // Prints the two checks; the exit status: the application's when both
    // hold, else 2 when the application said 0.
    int finish(int status, std::FILE* out);

    bool flashHoldsImages() const;
    bool settingsBack() const;

private:
    void pressStartWhenOffered();

    std::unique_ptr<sim::UpdaterWorld> world_;
    sim::UpdaterWorld::MouseSettings settings_;
    std::vector<sim::Bytes> images_;
    CFRunLoopTimerRef presser_ = nullptr;
    CFAbsoluteTime offeredAt_ = 0;  // when Start was first seen shown
};

}  // namespace q620demo
