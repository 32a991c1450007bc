#pragma once
// The settings backup and restore on the simulated mouse: the controller
// fixture with the steps of the runs a user makes (an update pressed, a
// program killed, a run to its end, another mouse).
#include <atomic>
#include <functional>
#include <memory>

#include "ControllerFixture.h"

namespace updater_test {

class BackupTest : public ControllerTest {
protected:
    void ready() { startWithMouse(); }
    std::size_t readBlocks() const { return mouse->applicationModel->requestCount(0x8100, 5); }
    std::size_t ledWrites() const { return mouse->applicationModel->requestCount(0x1300, 7); }
    // The outdated mouse, with `users` settings on it (setUsersSettings()
    // by default), its receiver, and Start pressed.
    void startUpdate(const std::function<void()>& users = {})
    {
        start();
        ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; })) << history();
        if (users)
            users();
        else
            setUsersSettings();
        receiverArrives();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
    }
    // Runs until the run's error countdown has ended the program.
    void runToTheEnd()
    {
        ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
        ASSERT_TRUE(runUntilTerminated()) << history();
    }
    bool said(const char* key) const { return instruction().find(LoadText(key)) != std::string::npos; }

    // The mouse at hand answers nothing from the `skip`+1-th request to
    // `function` of `feature` of `model` on; the flag is set once it came.
    static std::shared_ptr<std::atomic<bool>> silentFrom(const std::shared_ptr<sim::CoreDevice>& model, int feature,
                                                         int function, int skip = 0)
    {
        auto came = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<sim::CoreDevice> weak = model;
        model->addFault(sim::Fault::call([weak, came](const sim::Request&) {
                            if (auto m = weak.lock())
                                m->setSilent(true);
                            came->store(true);
                        })
                            .on(feature, function)
                            .skipping(skip));
        return came;
    }
    // The program ends as a killed one does, when `due` holds: no close, no
    // countdown, nothing more said (the controller, its window and the
    // device manager are dropped; the mouse and the user defaults stay).
    void killWhen(const std::function<bool()>& due)
    {
        ASSERT_TRUE(runUntil(due)) << history();
        kill();
    }
    void kill()
    {
        receiver = nullptr;
        unload();
        devio::setPlatformBusFactory(previousBus);
        previousBus = nullptr;
    }
    // The mouse answers again, in the mode it is in.
    void heal()
    {
        for (const auto& model : {mouse->applicationModel, mouse->bootloaderModel}) {
            model->setSilent(false);
            model->clearFaults();
        }
    }
    // A run of the program over the mouse at hand until it finishes: Start
    // pressed whenever it is offered, the mouse paired whenever asked.
    void runToFinished()
    {
        start();
        receiverArrives();
        runOnToFinished();
    }
    // ... the run under way, from now on.
    void runOnToFinished()
    {
        bool paired = false;
        ASSERT_TRUE(runUntil([&] {
            if (dlg().view().state == DFU_STATE_ASK_TO_START && !delegate->startButton->isHidden() &&
                !dlg().requestsPending())
                delegate->startButton->performClick();
            if (!paired && dlg().view().state == DFU_STATE_PAIR && dlg().view().pairingLockOpen &&
                !dlg().requestsPending()) {
                paired = true;
                receiver->addChild(ScriptedReceiver::kMouse, ScriptedReceiver::kReceiver);
                receiver->raise(ScriptedReceiver::kMouse, DJ_EVENT_DEVICE_ARRIVAL, ScriptedReceiver::kReceiver);
                receiver->raise(ScriptedReceiver::kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
            }
            return dlg().view().state == DFU_STATE_FINISHED && !dlg().requestsPending();
        })) << history()
            << ": " << instruction();
    }
    // Its last words, then the program closed through its window.
    std::string closeRun()
    {
        const std::string words = instruction();
        if (!NSApplication::sharedApplication().isTerminated()) {
            delegate->mainWindow->performClose();
            EXPECT_TRUE(runUntilTerminated()) << history();
        }
        kill();
        return words;
    }
    // Another mouse of the same model with unit ID `unit` (0: none) and
    // settings of its own, outdated unless `current`.
    std::shared_ptr<sim::SimMouse> otherMouse(std::uint32_t unit, bool current = false)
    {
        auto other = sim::SimMouse::create(mouseOptions());
        if (current)
            other->setVersions(0x0105, 0x0023, 0x0104, 0x0019);
        else
            other->setVersions(mouseVersions[0], mouseVersions[1], mouseVersions[2], mouseVersions[3]);
        other->flash->setEventDelay(std::chrono::milliseconds(0));
        other->applicationModel->firmware->setUnitId(unit);
        return other;
    }
};

}  // namespace updater_test
