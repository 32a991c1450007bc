#pragma once
// The application end to end: the controller with its window (recorder front
// end) over the real device I/O library (its HID bus and transport) and the
// real receiver library, both over the simulated world of the updater
// (sim::UpdaterWorld): the mouse and its receiver on the simulated HID stack.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ControllerFixture.h"
#include "DFUWorker.h"
#include "sim/world/UpdaterWorld.h"

namespace updater_test {

// An update worker of the receiver library that answers as told and records
// what it was asked.
class AnsweringWorker : public IDFUWorker {
public:
    DJ_STATUS DoDFU(std::uint64_t handle, DFUOperations operation, int silent, const char* firmware,
                    const char* signature) override;
    std::vector<std::string> requests() const;
    // Forgets the requests; answers 3 again (no worker).
    void reset();
    std::atomic<DJ_STATUS> answer{DJ_NOT_SUPPORTED};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

class WorldTest : public ControllerRig {
protected:
    void SetUp() override;
    void TearDown() override;

    // The world's options for this process (its own device locations).
    sim::UpdaterWorld::Options worldOptions();
    // Makes the world (unless a test made it) and loads the window over the real libraries.
    void start();
    // Makes the world and loads the window over the real libraries, the
    // receiver library with its own update worker (short pauses, roomy
    // command times); the bundle holds the receiver's test images too.
    void startWithRealWorker();
    // start(), then Start is pressed once the controller asks for it.
    void startAndPress();
    // The devices' commands wait for their replies longer than by default
    // (10 s), for runs in which no device is meant to stay silent: a reply
    // that a loaded machine delays is not taken for silence (whose retries
    // would make the run take a recovery of its own).
    void roomyCommandTimeouts();
    // Runs until the mouse is held in application mode and judged.
    bool runUntilMouseJudged();
    // The application goes as a process that ended does: the window and the
    // controller, the device manager and the receiver library's singletons;
    // the world and the user defaults stay for the next start().
    void quitApplication();

    // The mouse starts outdated (1.5.22, radio build 0x18), as the demo's does;
    // the receiver is current and an unpaired mouse never pairs again unless
    // a test says otherwise.
    sim::UpdaterWorld::Options options;
    std::unique_ptr<sim::UpdaterWorld> world;
    AnsweringWorker worker;
};

}  // namespace updater_test
