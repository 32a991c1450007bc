// The state machine's own rules: closing, the error end, the entry actions
// that must not repeat, timers after they were stopped, and the window's
// closing and termination through the delegate.
#include <signal.h>

#include <chrono>

#include "CDevio.h"
#include "Device.h"
#include "DeviceManager.h"
#include "ControllerFixture.h"
#include "ErrorCode.h"

namespace updater_test {
namespace {

constexpr auto kReceiver = ScriptedReceiver::kReceiver;
constexpr auto kMouse = ScriptedReceiver::kMouse;

class StateMachineTest : public ControllerTest {
protected:
    void ready() { startWithMouse(); }
};

TEST_F(StateMachineTest, AllowCloseByStateAndHeldDevice)
{
    ready();
    auto held = dlg().view().device;
    for (int s = 0; s <= 18; ++s) {
        dlg().view().state = DFU_STATE(s);
        dlg().view().device = held;
        const bool expected = s == 0 || s == 3 || s == 8 || s == 14 || s == 15;
        EXPECT_EQ(dlg().AllowClose(), expected) << "state " << s << " held";
        dlg().view().device.reset();
        EXPECT_TRUE(dlg().AllowClose()) << "state " << s << " not held";
    }
    dlg().view().device = held;
}

TEST_F(StateMachineTest, ClosingAndTerminationFollowAllowClose)
{
    ready();
    delegate->mainWindow->makeKeyAndOrderFront();
    dlg().view().state = DFU_STATE_SEND_MAIN_IMAGE;
    dlg().enableCloseButton(true);
    EXPECT_FALSE(delegate->mainWindow->performClose());
    auto& app = NSApplication::sharedApplication();
    app.terminate(nullptr);
    EXPECT_FALSE(app.isTerminated());
    // Hidden, the window does not hold termination back.
    delegate->mainWindow->orderOut();
    app.terminate(nullptr);
    EXPECT_TRUE(app.isTerminated());
    EXPECT_EQ(app.terminationStatus(), 2);
}

TEST_F(StateMachineTest, ClosingTheWindowWhenFinishedTerminates)
{
    ready();
    delegate->mainWindow->makeKeyAndOrderFront();
    dlg().SwitchToState(DFU_STATE_FINISHED);
    EXPECT_TRUE(delegate->mainWindow->performClose());
    EXPECT_TRUE(NSApplication::sharedApplication().isTerminated());
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 0);
}

// A signal that asks the program to end (Ctrl-C, a termination request, the
// terminal closing) is the window's close box: refused while the update runs
// but remembered, said on a line and done once the run rests; accepted at
// once where the close box is; during the error countdown it ends the
// program at once, with the error's status.
TEST_F(StateMachineTest, ATerminationSignalIsTheCloseBoxAndARefusalIsRemembered)
{
    auto notes = [&] {
        std::vector<std::string> out;
        for (const auto& line : recorder->lines())
            if (line.rfind("note ", 0) == 0)
                out.push_back(line.substr(5));
        return out;
    };
    auto& app = NSApplication::sharedApplication();
    startLongTransfer();
    delegate->mainWindow->makeKeyAndOrderFront();
    delegate->terminationSignal(SIGTERM);
    delegate->terminationSignal(SIGINT);  // remembered once
    EXPECT_FALSE(app.isTerminated());
    EXPECT_EQ(notes(), std::vector<std::string>{LoadText("IDS_CLOSE_AFTER_UPDATE")});
    // The window says it too, below the step's own text.
    EXPECT_EQ(instruction(), LoadText("IDS_DFU_UPDATING") + "\n" + LoadText("IDS_CLOSE_AFTER_UPDATE"));
    ASSERT_TRUE(runUntilTerminated(20)) << history();
    EXPECT_EQ(dlg().view().state, DFU_STATE_FINISHED) << history();  // the restore and the pairing came first
    EXPECT_EQ(mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, radioImage}));
    EXPECT_EQ(notes().back(), "The update has ended: the updater closes.");
    EXPECT_EQ(app.terminationStatus(), 0);
    TearDown();
    SetUp();

    // Start offered: the run rests, the close is taken at once.
    start();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    delegate->terminationSignal(SIGINT);
    EXPECT_TRUE(app.isTerminated());
    EXPECT_EQ(app.terminationStatus(), 2);
    TearDown();
    SetUp();

    // The error countdown: at once, and the run ended in its error.
    mainImage.clear();
    start();
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    delegate->terminationSignal(SIGHUP);
    EXPECT_TRUE(app.isTerminated());
    EXPECT_FALSE(dlg().view().countdownEnded);
    EXPECT_EQ(app.terminationStatus(), 1);
    EXPECT_TRUE(notes().empty());
}

// A close remembered while the mouse waits to pair, and the lock's closing
// never told (its news lost with the receiver's link): the lock's time and a
// grace after it bound the wait; the updater then closes, saying how to pair
// the mouse later.
TEST_F(StateMachineTest, ARememberedCloseWaitsForThePairingNoLongerThanTheLocksTime)
{
    g_cmdLineParams.forcerepairing = true;
    settings.pairingSeconds = 1;
    settings.pairingGraceMs = 200;
    startWithMouse(false);  // outdated: Start is offered
    delegate->mainWindow->makeKeyAndOrderFront();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    delegate->startButton->performClick();
    ASSERT_TRUE(runUntil([&] { return dlg().AwaitingPairing(); })) << history();
    const auto asked = std::chrono::steady_clock::now();
    delegate->terminationSignal(SIGTERM);
    EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
    EXPECT_EQ(instruction(), LoadText("IDS_PAIR_TAMBER") + "\n" + LoadText("IDS_CLOSE_AFTER_PAIRING"));
    ASSERT_TRUE(runUntilTerminated()) << history();
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_EQ(instruction(), LoadText("IDS_PAIR_TAMBER") + "\n" + LoadText("IDS_CLOSE_PAIRING_RAN_OUT"));
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 2);
}

// Two clicks on Start that come while a request is out are both held: the
// first, replayed, starts the update; the second finds Start no longer on
// offer and does nothing (one update is asked of the library).
TEST_F(StateMachineTest, AStartHeldBehindARequestIsReplayedOnlyWhileStartIsOnOffer)
{
    mouseVersions = {0x0105, 0x0023, 0x0104, 0x0019};
    WriteReceiverImages(bundle);
    start();
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
    receiverArrives("RQR_039_004_00035");
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    ASSERT_TRUE(runUntilIdle());
    dlg().openPairingLock();  // a request out: the clicks are held
    ASSERT_TRUE(dlg().requestsPending());
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverUpdateRunning; })) << history();
    ASSERT_TRUE(runUntilIdle());
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_EQ(std::count(dlg().view().stateHistory.begin(), dlg().view().stateHistory.end(), DFU_STATE_NEXT_STEP), 1)
        << history();
    const auto calls = receiver->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("dfu", 0) == 0; }), 1)
        << ::testing::PrintToString(calls);
    EXPECT_NE(dlg().view().state, DFU_STATE_ERROR) << history();
}

TEST_F(StateMachineTest, TheErrorStateIsAnEnd)
{
    settings.exitTicks = 1000;  // no quitting during this test
    ready();
    dlg().ShowErrorAndExit();
    dlg().ShowErrorAndExit();  // once only
    for (auto s : {DFU_STATE_DECIDE, DFU_STATE_ASK_TO_START, DFU_STATE_FINISHED, DFU_STATE_DEVICE_LOST})
        dlg().SwitchToState(s);
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_EQ(std::count(dlg().view().stateHistory.begin(), dlg().view().stateHistory.end(), DFU_STATE_ERROR), 1);
    EXPECT_EQ(instruction(), LoadText("IDS_WTF_REBOOT"));
    EXPECT_TRUE(delegate->progressBar->isHidden());
    EXPECT_TRUE(dlg().AllowClose());
}

// The run's ends (the error countdown, finished) rest whatever a device
// reports after them. Every mouse transfer fails (-failmouse=100, five
// attempts) after the mouse was unpaired for the receiver's update; during
// the countdown the receiver reports the mouse paired again and enumerates
// again, and the mouse comes back: the countdown still ends the program by
// itself, and a close asked for then (the close box, which Start took, is
// back) is done at once. Finished, a close with such news on its way, or once
// the mouse is back after it enumerated again, is done at once too.
TEST_F(StateMachineTest, TheEndsRestWhateverADeviceReportsAfterThem)
{
    enum class End { Countdown, CloseInTheCountdown, CloseWhenFinished, CloseWhenFinishedAndTheMouseIsBack };
    auto& app = NSApplication::sharedApplication();
    for (const End end :
         {End::Countdown, End::CloseInTheCountdown, End::CloseWhenFinished, End::CloseWhenFinishedAndTheMouseIsBack}) {
        SCOPED_TRACE(int(end));
        const bool error = end == End::Countdown || end == End::CloseInTheCountdown;
        const bool mouseBack = end == End::CloseWhenFinishedAndTheMouseIsBack;
        g_cmdLineParams.forcerepairing = mouseBack;  // the pairing lock opens in the run
        if (error) {
            g_cmdLineParams.failmouse = 100;
            settings.random = [] { return 0; };  // each attempt fails at its first packet
            settings.exitTicks = 100000;         // the countdown ends when the test says so
        }
        WriteReceiverImages(bundle);
        startWithMouse(false);
        receiverArrives(error ? "RQR_039_004_00035" : "RQR_039_004_00036");
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        delegate->mainWindow->makeKeyAndOrderFront();
        delegate->startButton->performClick();
        if (mouseBack) {
            ASSERT_TRUE(runUntil([&] { return dlg().AwaitingPairing(); })) << history();
            receiver->raise(kMouse, DJ_EVENT_DEVICE_ARRIVAL, kReceiver);
            receiver->raise(kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
        }
        ASSERT_TRUE(runUntilState(error ? DFU_STATE_ERROR : DFU_STATE_FINISHED)) << history();
        if (mouseBack) {
            // The mouse enumerated again: back, it is held in the state its
            // leaving led to (the lock had been open: switch it off and on).
            mouse->restart();
            ASSERT_TRUE(runUntil([&] {
                return dlg().view().state == DFU_STATE_POWER_CYCLE_MOUSE && dlg().view().device &&
                       !dlg().requestsPending();
            })) << history();
            delegate->terminationSignal(SIGTERM);
            EXPECT_TRUE(app.isTerminated()) << history();
        } else if (error) {
            EXPECT_EQ(dlg().view().mouseAttempts, 5u);
            ASSERT_TRUE(runUntilIdle());
            // The news after the end: the mouse paired again, the receiver
            // enumerated again with it, the mouse back with its firmware.
            receiver->raise(kMouse, DJ_EVENT_DEVICE_ARRIVAL, kReceiver);
            receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
            receiver->raise(kReceiver, DJ_EVENT_DEVICE_ARRIVAL);
            receiver->raise(kMouse, DJ_EVENT_DEVICE_ARRIVAL, kReceiver);
            ASSERT_TRUE(mouse->waitUntilSettled());  // restarted at the error
            ASSERT_TRUE(runUntilPostedHandled()) << history();
            EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
            EXPECT_FALSE(app.isTerminated());
            if (end == End::Countdown) {
                dlg().view().exitCountdown = 2;
                ASSERT_TRUE(runUntilTerminated()) << history();
                EXPECT_TRUE(dlg().view().countdownEnded);
            } else {
                // The close box that Start took is back.
                EXPECT_TRUE(delegate->mainWindow->performClose());
                EXPECT_TRUE(app.isTerminated()) << history();
            }
            EXPECT_EQ(app.terminationStatus(), 1);
        } else {
            ASSERT_TRUE(runUntilPostedHandled()) << history();
            // The receiver reports the mouse again: its check is on its way.
            receiver->raise(kMouse, DJ_EVENT_DEVICE_ARRIVAL, kReceiver);
            ASSERT_TRUE(runUntil([&] { return dlg().switchesPending(); })) << history();
            ASSERT_EQ(dlg().view().state, DFU_STATE_FINISHED) << history();
            delegate->terminationSignal(SIGTERM);
            EXPECT_TRUE(app.isTerminated()) << history();
            EXPECT_EQ(app.terminationStatus(), 0);
        }
        TearDown();
        SetUp();
    }
}

// The error opens the receiver's pairing lock only for a mouse this run
// unpaired: a mouse that the receiver stops reporting while it runs its
// bootloader was never unpaired, and is not asked to pair.
TEST_F(StateMachineTest, TheErrorOpensThePairingLockOnlyForTheMouseThisRunUnpaired)
{
    g_cmdLineParams.failmouse = 100;
    settings.random = [] { return 0; };
    startWithMouse(false);
    receiverArrives();  // up to date: the mouse stays paired
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    delegate->startButton->performClick();
    ASSERT_TRUE(runUntilState(DFU_STATE_SEND_MAIN_IMAGE)) << history();
    receiver->raise(kMouse, DJ_EVENT_DEVICE_REMOVAL);  // gone from the receiver while in its bootloader
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_FALSE(entered(DFU_STATE_PAIR)) << history();
    // Still paired: the error says only that the mouse waits in its
    // bootloader (and that its settings copy is kept), with one instruction.
    EXPECT_EQ(instruction(), LoadText("IDS_UPDATE_NOT_COMPLETED") + "\n" + LoadText("IDS_MOUSE_IN_BOOTLOADER") + "\n" +
                                 LoadText("IDS_SETTINGS_KEPT_FOR_LATER"));
    NSApplication::sharedApplication().terminate(nullptr);
    ASSERT_TRUE(NSApplication::sharedApplication().isTerminated());
    for (const auto& call : receiver->calls())
        EXPECT_TRUE(call.rfind("open", 0) != 0 && call.rfind("unpair", 0) != 0) << call;
}

TEST_F(StateMachineTest, AskingToStartTwiceShowsItOnce)
{
    ready();
    recorder->clear();
    dlg().SwitchToState(DFU_STATE_ASK_TO_START);
    dlg().SwitchToState(DFU_STATE_ASK_TO_START);
    EXPECT_EQ(recorder->values("startButton", "hidden"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(recorder->values("instructionsLabel", "text"),
              (std::vector<std::string>{LoadText("IDS_DFU_PUSH_START")}));
}

TEST_F(StateMachineTest, PairingWithoutReceiverOnlyHidesTheBar)
{
    ready();
    delegate->progressBar->setHidden(false);
    recorder->clear();
    dlg().SwitchToState(DFU_STATE_PAIR);
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"progressBar hidden 1"}));
    EXPECT_FALSE(dlg().view().pairingLockOpen);
}

TEST_F(StateMachineTest, StartButtonLocksTheWindowAndGoesOn)
{
    ready();
    dlg().enableCloseButton(true);
    dlg().SwitchToState(DFU_STATE_ASK_TO_START);
    delegate->startButton->performClick();
    EXPECT_TRUE(delegate->startButton->isHidden());
    EXPECT_FALSE(delegate->progressBar->isHidden());
    EXPECT_FALSE(delegate->mainWindow->styleMask() & NSWindowStyleMaskClosable);
    EXPECT_EQ(dlg().view().stateHistory.back(), DFU_STATE_NEXT_STEP);
}

TEST_F(StateMachineTest, AStoppedTimerThatFiresDoesNothing)
{
    ready();
    CFRunLoopTimerRef stale = nullptr;
    dlg().SetTimer(stale, 100000);
    const auto before = dlg().view().stateHistory;
    dlg().onTimerCallBack(stale);  // no field holds it
    EXPECT_EQ(dlg().view().stateHistory, before);
    dlg().KillTimer(stale);
    EXPECT_EQ(stale, nullptr);
    dlg().KillTimer(stale);  // empty: nothing
}

TEST_F(StateMachineTest, TheApplicationFirmwareLeavingWithTheLockOpenReleasesTheMouse)
{
    ready();
    dlg().view().pairingLockOpen = true;
    dlg().SwitchToState(DFU_STATE_PAIR);
    mouse->enterBootloader();  // the application firmware leaves
    ASSERT_TRUE(runUntilState(DFU_STATE_POWER_CYCLE_MOUSE));
    EXPECT_FALSE(dlg().view().device);
    EXPECT_TRUE(dlg().AllowClose());
    EXPECT_EQ(instruction(), LoadText("IDS_TURN_DEVICE_OFF_ON"));
}

TEST_F(StateMachineTest, ARemovalOfAnotherDeviceObjectIsIgnored)
{
    ready();
    auto held = dlg().view().device;
    // Another device object of the same kind (a second mouse) leaves.
    auto other = std::make_shared<sim::CoreDevice>();
    sim::SimHardwareDevice::Options o;
    o.path = "Other@1/IOUSBHostInterface@2";
    auto hw = sim::SimHardwareDevice::create(other, o);
    std::shared_ptr<devio::IDevice> device = devio::Device::CreateDevice(devio::cdevio.getimpl(), hw);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->pid(), held->pid());
    dlg().onDeviceRemoval(device);
    EXPECT_EQ(dlg().view().device, held);
    EXPECT_TRUE(dlg().view().mouseVersionKnown);
    hw->stop();
}

TEST_F(StateMachineTest, ADeviceThisUserMayNotOpenIsExplained)
{
    ready();
    devio::setError(devio::ErrGeneric, 13, "permission denied");
    devio::cdevio.report_unreported_error("MacOSDevice::open");
    ASSERT_TRUE(runUntil([&] { return instruction() == LoadText("IDS_NO_DEVICE_ACCESS"); }));
    EXPECT_NE(instruction().find("udev rule"), std::string::npos);
    // Other unreported errors change nothing.
    dlg().SwitchToState(DFU_STATE_DEVICE_LOST);
    devio::setError(devio::ErrGeneric, 0, nullptr);
    devio::cdevio.report_unreported_error("DeviceManager::addBus retry failed all attempts");
    ASSERT_TRUE(runUntilPostedHandled());  // the error's news was handled
    EXPECT_EQ(instruction(), LoadText("IDS_NO_DEVICE_FOUND"));
}

}  // namespace
}  // namespace updater_test
