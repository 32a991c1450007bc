// The receiver's update and the pairing after it through a scripted library:
// the update's start and end, what the controller refuses while it runs,
// the updated receiver coming back under a new handle, stale library news,
// the receiver's files, and the companion application.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "ControllerFixture.h"
#include "platform/AppKit/NSWorkspace.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace updater_test {
namespace {

constexpr auto kReceiver = ScriptedReceiver::kReceiver;
constexpr auto kMouse = ScriptedReceiver::kMouse;
constexpr std::uint64_t kBootloader = 0x180;
constexpr std::uint64_t kUpdated = 0x300;  // the updated receiver's new handle

class ReceiverUpdateTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        mouseVersions = {0x0105, 0x0023, 0x0104, 0x0019};  // the mouse is up to date
        platform::workspace::Reset();
    }
    void TearDown() override
    {
        ControllerTest::TearDown();
        platform::workspace::Reset();
    }

    // The mouse up to date, the receiver outdated with the mouse paired;
    // Start pressed.
    void pressStartForTheReceiver()
    {
        start();
        ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
        receiverArrives("RQR_039_004_00035");
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
    }
    // The same with the receiver's images in place: the library was asked
    // for the update.
    void startReceiverUpdate()
    {
        WriteReceiverImages(bundle);
        ASSERT_NO_FATAL_FAILURE(pressStartForTheReceiver());
        ASSERT_TRUE(runUntil([&] { return dlg().view().receiverUpdateRunning; })) << history();
        EXPECT_TRUE(called("unpair 512"));
    }
    // -faildongle=1 fails the update at its second step; the library, busy
    // with the update, refuses the injected restart: the run enters its error
    // state while the receiver is flashed.
    void errorWhileTheReceiverIsFlashed()
    {
        g_cmdLineParams.faildongle = 1;
        settings.random = [] { return 2; };  // fail at the second step
        ASSERT_NO_FATAL_FAILURE(startReceiverUpdate());
        receiver->dfuResult = false;  // the library is busy with the first update
        receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
        receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, 1);
        receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, 2);
        ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    }
    // The library's news of a running update: INITIATED and a few steps.
    void updateRuns()
    {
        receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
        for (int percent = 1; percent <= 3; ++percent)
            receiver->raise(kBootloader, DJ_EVENT_DFU_PROGRESS, percent);
        ASSERT_TRUE(runUntil([&] { return delegate->progressBar->doubleValue() == 3; })) << history();
    }
    bool called(const std::string& call) const
    {
        const auto c = receiver->calls();
        return std::find(c.begin(), c.end(), call) != c.end();
    }
    std::string lastCall() const { return receiver->calls().back(); }
    // The receiver's lock opened for the mouse, or the program ended with no
    // request left that could open it (the lock opens on the request thread:
    // on a loaded machine the countdown may end before that thread has run).
    bool lockOpenedOrNever(const std::string& open = "open 768 30") const
    {
        return called(open) || (NSApplication::sharedApplication().isTerminated() && !delegate->dfu->requestsPending());
    }
    void raiseUpdatedReceiver()
    {
        receiver->addReceiver(kUpdated, "RQR_039_004_00036");
        receiver->raise(kUpdated, DJ_EVENT_DEVICE_ARRIVAL);
    }
    // The run ended with `words` as its last words, and never opened the
    // receiver's lock.
    void expectEndedSayingWithNoLockOpened(const std::string& words) const
    {
        const auto lines = recorder->lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "last words " + words), lines.end())
            << ::testing::PrintToString(lines);
        for (const auto& call : receiver->calls())
            EXPECT_EQ(call.rfind("open", 0), std::string::npos) << call;
    }
};

// Start, 17, 12: the library is given the bundle's signed files; INITIATED,
// progress, SUCCEEDED; the receiver comes back with the new firmware under a
// new handle; it is checked, the lock opens, the mouse pairs, the end.
TEST_F(ReceiverUpdateTest, TheUpdateFromStartToThePairedMouse)
{
    startReceiverUpdate();
    const std::string stem = bundle.folder() + "/firmware/RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin";
    EXPECT_EQ(lastCall(), "dfu 256 " + stem + ".hex " + stem + ".pkcs1");
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_DFU_START"));
    EXPECT_EQ(delegate->progressBar->maxValue(), 100);
    updateRuns();
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_DFU_PROGRESS"));
    receiver->raise(kMouse, DJ_EVENT_DEVICE_REMOVAL);  // the mouse was unpaired
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
    ASSERT_TRUE(runUntilState(DFU_STATE_RECEIVER_UPDATED)) << history();
    EXPECT_FALSE(dlg().view().receiverUpdateRunning);
    // The bar full, the receiver restarting: the window says so, and again
    // once it is back and waited for its paired devices, until the pairing.
    EXPECT_EQ(delegate->progressBar->doubleValue(), 3);
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_RESTARTING"));
    raiseUpdatedReceiver();
    ASSERT_TRUE(runUntilState(DFU_STATE_PAIR)) << history();
    const auto texts = recorder->values("instructionsLabel", "text");
    const auto restarting = std::find(texts.begin(), texts.end(), LoadText("IDS_RECEIVER_RESTARTING"));
    ASSERT_NE(restarting, texts.end());
    EXPECT_EQ(std::vector<std::string>(restarting, texts.end()),
              (std::vector<std::string>{LoadText("IDS_RECEIVER_RESTARTING"), LoadText("IDS_RECEIVER_BACK"),
                                        LoadText("IDS_PAIR_TAMBER")}));
    EXPECT_TRUE(runUntil([&] { return lastCall() == "open 768 30"; })) << lastCall();
    receiver->addChild(kMouse + 1, kUpdated);
    receiver->raise(kMouse + 1, DJ_EVENT_DEVICE_ARRIVAL, kUpdated);
    receiver->raise(kUpdated, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_NE(history().find("3 17 12 13 11 11 11 16 9 0 8"), std::string::npos) << history();
    EXPECT_TRUE(dlg().view().receiverUpToDate);
    EXPECT_EQ(dlg().view().receiverAttempts, 1);
}

// The updated receiver arrives under a new handle before or after the
// (held-back) removal of the handle known: both orders reach state 9.
TEST_F(ReceiverUpdateTest, TheUpdatedReceiverReplacesTheOldHandleInEitherOrder)
{
    for (const bool arrivalFirst : {false, true}) {
        SCOPED_TRACE(arrivalFirst ? "arrival first" : "removal first");
        startReceiverUpdate();
        // The receiver restarted into its bootloader: that handle is the receiver's now.
        receiver->addReceiver(kBootloader, "BL_003_002_00009", 0x0302, 0x5D07, 4);
        receiver->raise(kBootloader, DJ_EVENT_DEVICE_ARRIVAL);
        updateRuns();
        EXPECT_EQ(dlg().view().receiverHandle, kBootloader);
        receiver->raise(kBootloader, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
        ASSERT_TRUE(runUntilState(DFU_STATE_RECEIVER_UPDATED)) << history();
        if (arrivalFirst) {
            raiseUpdatedReceiver();
            receiver->raise(kBootloader, DJ_EVENT_DEVICE_REMOVAL);
            receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);  // the library's held-back removal
        } else {
            receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
            receiver->raise(kBootloader, DJ_EVENT_DEVICE_REMOVAL);
            raiseUpdatedReceiver();
        }
        ASSERT_TRUE(runUntilState(DFU_STATE_PAIR)) << history();
        EXPECT_NE(history().find("16 9 0 8"), std::string::npos) << history();
        EXPECT_EQ(dlg().view().receiverHandle, kUpdated);
        EXPECT_TRUE(dlg().view().receiverUpToDate);
        TearDown();
        SetUp();
    }
}

// A receiver whose bootloader refused the image comes back in its bootloader
// under a new handle. That arrival may come before the library's end of the
// update or before the removal of the bootloader that took the image, or
// both may come before the end: every order reaches state 10, and Start is
// offered again.
TEST_F(ReceiverUpdateTest, TheReceiverBackInItsBootloaderIsRecognisedInEveryOrder)
{
    constexpr std::uint64_t kBack = kBootloader + 1;
    enum class Order { EndRemovalArrival, ArrivalEndRemoval, EndArrivalRemoval, RemovalArrivalEnd };
    for (const Order order :
         {Order::EndRemovalArrival, Order::ArrivalEndRemoval, Order::EndArrivalRemoval, Order::RemovalArrivalEnd}) {
        SCOPED_TRACE(static_cast<int>(order));
        startReceiverUpdate();
        receiver->addReceiver(kBootloader, "BL_003_002_00009", 0x0302, 0x5D07, 4);
        receiver->raise(kBootloader, DJ_EVENT_DEVICE_ARRIVAL);
        updateRuns();
        const auto back = [&] {
            receiver->addReceiver(kBack, "BL_003_002_00009", 0x0302, 0x5D07, 4);
            receiver->raise(kBack, DJ_EVENT_DEVICE_ARRIVAL);
        };
        const auto end = [&] { receiver->raise(kBootloader, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED); };
        const auto removal = [&] { receiver->raise(kBootloader, DJ_EVENT_DEVICE_REMOVAL); };
        switch (order) {
            case Order::EndRemovalArrival:
                end();
                removal();
                back();
                break;
            case Order::ArrivalEndRemoval:
                back();
                end();
                removal();
                break;
            case Order::EndArrivalRemoval:
                end();
                back();
                removal();
                break;
            case Order::RemovalArrivalEnd:
                removal();
                back();
                end();
                break;
        }
        receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);  // the library's held-back removal
        // The mouse was unpaired for this update: the run ends saying where
        // the receiver is, and Start is not offered again.
        ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
        ASSERT_TRUE(runUntilPostedHandled());
        EXPECT_NE(history().find("16"), std::string::npos) << history();
        EXPECT_FALSE(entered(DFU_STATE_ASK_TO_START) && history().rfind(" 3") > history().find("16")) << history();
        EXPECT_EQ(dlg().view().receiverHandle, kBack);
        EXPECT_TRUE(dlg().view().receiverInBootloader);
        EXPECT_FALSE(dlg().view().receiverUpdateRunning);
        EXPECT_EQ(instruction().rfind(LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER"), 0), 0u) << instruction();
        EXPECT_TRUE(delegate->startButton->isHidden());
        for (const auto& call : receiver->calls())
            EXPECT_EQ(call.rfind("open", 0), std::string::npos) << call;  // its bootloader cannot pair
        TearDown();
        SetUp();
    }
}

// The run finished: the receiver was updated, came back with its new
// firmware and the mouse paired with it again. The receiver then leaves and
// comes back in its bootloader: news after the end, not an end of this run's
// update, which finished. The window says only what holds: the receiver
// needs its firmware, and Start, offered for it, updates it again; never
// that its update did not finish, nor a file to replace.
TEST_F(ReceiverUpdateTest, AReceiverInItsBootloaderAfterAFinishedRunIsOfferedItsUpdate)
{
    constexpr std::uint64_t kBack = kBootloader + 2;
    ASSERT_NO_FATAL_FAILURE(startReceiverUpdate());
    ASSERT_NO_FATAL_FAILURE(updateRuns());
    receiver->raise(kMouse, DJ_EVENT_DEVICE_REMOVAL);  // the mouse was unpaired
    receiver->remove(kReceiver);
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
    ASSERT_TRUE(runUntilState(DFU_STATE_RECEIVER_UPDATED)) << history();
    raiseUpdatedReceiver();
    ASSERT_TRUE(runUntil([&] { return called("open 768 30"); })) << history();
    receiver->addChild(kMouse + 1, kUpdated);
    receiver->raise(kMouse + 1, DJ_EVENT_DEVICE_ARRIVAL, kUpdated);
    receiver->raise(kUpdated, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    const auto endedAt = recorder->values("instructionsLabel", "text").size();

    // The receiver leaves, with the mouse paired behind it, and comes back
    // in its bootloader.
    receiver->remove(kMouse + 1);
    receiver->raise(kMouse + 1, DJ_EVENT_DEVICE_REMOVAL);
    receiver->remove(kUpdated);
    receiver->raise(kUpdated, DJ_EVENT_DEVICE_REMOVAL);
    receiver->addReceiver(kBack, "BL_003_002_00009", 0x0302, 0x5D07, 4);
    receiver->raise(kBack, DJ_EVENT_DEVICE_ARRIVAL);
    ASSERT_TRUE(runUntilPostedHandled()) << history();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(dlg().view().state, DFU_STATE_ASK_TO_START) << history();
    EXPECT_EQ(dlg().view().receiverHandle, kBack);
    EXPECT_EQ(instruction(), LoadText("IDS_DFU_PUSH_START"));
    EXPECT_FALSE(delegate->startButton->isHidden());
    const auto texts = recorder->values("instructionsLabel", "text");
    for (auto text = texts.begin() + std::ptrdiff_t(endedAt); text != texts.end(); ++text)
        EXPECT_TRUE(*text == LoadText("IDS_NO_DEVICE_FOUND") || *text == LoadText("IDS_DFU_PUSH_START")) << *text;

    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverUpdateRunning; })) << history();
    EXPECT_EQ(lastCall().rfind("dfu " + std::to_string(kBack) + " ", 0), 0u) << lastCall();
    EXPECT_EQ(dlg().view().receiverAttempts, 2);
}

// The receiver's bootloader took a part of the image, then the library
// reports FAILED. Its end, the removal of the receiver's old handle and the
// arrival of its bootloader come in any order (the end before both too):
// one rule decides what the error says of the receiver and whether its lock
// opens. Left in its bootloader, it cannot pair the mouse: the error says
// so, asks for no pairing, and nothing is opened. A failure before the
// bootloader took anything leaves a receiver that pairs, until its
// bootloader is heard of after all.
TEST_F(ReceiverUpdateTest, TheReceiversEndAndItsPairingLockFollowOneRuleInEveryOrder)
{
    const std::string left = LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER");
    for (const std::string order : {"ERB", "EBR", "REB", "BER", "RBE", "BRE"}) {
        SCOPED_TRACE(order);
        startReceiverUpdate();
        receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
        receiver->raise(kMouse, DJ_EVENT_DEVICE_REMOVAL);  // the mouse was unpaired
        receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, 40);
        receiver->addReceiver(kBootloader, "BL_003_002_00009", 0x0302, 0x5D07, 4);
        for (const char event : order) {
            if (event == 'E')
                receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_FAILED);
            else if (event == 'R')
                receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
            else
                receiver->raise(kBootloader, DJ_EVENT_DEVICE_ARRIVAL);
        }
        ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
        ASSERT_TRUE(runUntilPostedHandled());
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(instruction(), left);
        EXPECT_FALSE(entered(DFU_STATE_PAIR)) << history();
        for (const auto& call : receiver->calls())
            EXPECT_EQ(call.rfind("open", 0), std::string::npos) << call;
        EXPECT_EQ(dlg().view().receiverHandle, kBootloader);
        EXPECT_TRUE(dlg().view().receiverInBootloader);
        TearDown();
        SetUp();
    }

    // FAILED before the bootloader took anything, and no other news: the
    // receiver runs its firmware, its lock opens and the error says how the
    // mouse pairs. Its bootloader then heard of: the error says where the
    // receiver is, and no longer asks for the pairing.
    startReceiverUpdate();
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
    receiver->raise(kMouse, DJ_EVENT_DEVICE_REMOVAL);
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_FAILED);
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_TRUE(runUntil([&] { return lastCall() == "open 256 30"; })) << lastCall();
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_NOT_CHANGED") + "\n" + LoadText("IDS_PAIR_TAMBER"));
    receiver->addReceiver(kBootloader, "BL_003_002_00009", 0x0302, 0x5D07, 4);
    receiver->raise(kBootloader, DJ_EVENT_DEVICE_ARRIVAL);
    ASSERT_TRUE(runUntil([&] { return instruction() == left; })) << instruction();
    EXPECT_TRUE(dlg().view().receiverInBootloader);
}

// The mouse was unpaired for the receiver's update, and its own update then
// fails (five injected failures): the mouse is left in its bootloader, which
// cannot pair. The error opens no lock and says where the mouse is and that
// a new run finishes its update and pairs it. Once the mouse runs its
// firmware again (while the error counts down), the lock opens and the
// error says how it pairs.
TEST_F(ReceiverUpdateTest, TheErrorAsksForThePairingOnlyOnceTheMouseCanPair)
{
    mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};  // the mouse is outdated too
    g_cmdLineParams.failmouse = 10;
    settings.random = [] { return 0; };
    settings.exitTicks = 100000;  // the mouse comes back within the countdown
    WriteReceiverImages(bundle);
    ASSERT_NO_FATAL_FAILURE(pressStartForTheReceiver());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_TRUE(called("unpair 512"));
    // The settings copy is kept for the next run, and said.
    const std::string kept = "\n" + LoadText("IDS_SETTINGS_KEPT_FOR_LATER");
    // One instruction: a new run finishes the mouse's update and pairs it.
    const std::string inBootloader =
        LoadText("IDS_UPDATE_NOT_COMPLETED") + "\n" + LoadText("IDS_MOUSE_LEFT_IN_BOOTLOADER") + kept;
    // Told to restart, the mouse finds no firmware to start: its bootloader is back.
    ASSERT_TRUE(runUntil([&] {
        return mouse->flash->restarts() > 0 && mouse->mode() == sim::SimMouse::Mode::Bootloader && dlg().RunRests();
    })) << history();
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_EQ(instruction(), inBootloader);
    EXPECT_FALSE(entered(DFU_STATE_PAIR)) << history();
    for (const auto& call : receiver->calls())
        EXPECT_EQ(call.rfind("open", 0), std::string::npos) << call;

    mouse->restart();  // its firmware runs again
    ASSERT_TRUE(runUntil([&] { return lastCall() == "open 256 30"; })) << lastCall();
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_EQ(instruction(), LoadText("IDS_WTF_REBOOT") + "\n" + LoadText("IDS_PAIR_TAMBER") + kept);
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
}

// While the library flashes the receiver, nothing derails the update: closing
// is refused (device held or not), the application does not terminate, the
// receiver leaving or arriving and the wait timers only change what is known.
TEST_F(ReceiverUpdateTest, NothingDerailsARunningUpdate)
{
    startReceiverUpdate();
    updateRuns();
    EXPECT_FALSE(dlg().AllowClose());
    EXPECT_FALSE(delegate->mainWindow->performClose());
    NSApplication::sharedApplication().terminate(nullptr);
    EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
    delegate->mainWindow->orderOut();  // hidden: still refused
    NSApplication::sharedApplication().terminate(nullptr);
    EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
    delegate->mainWindow->makeKeyAndOrderFront();

    const auto before = dlg().view().stateHistory.size();
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverHandle == 0; }));
    dlg().SetTimer(dlg().view().timerReceiverGone, 20);
    ASSERT_TRUE(runUntilTimerFired(dlg().view().timerReceiverGone));  // it fires and starts again
    ASSERT_TRUE(dlg().view().timerReceiverGone);
    receiver->addReceiver(kBootloader, "BL_003_002_00009", 0x0302, 0x5D07, 4);
    receiver->raise(kBootloader, DJ_EVENT_DEVICE_ARRIVAL);
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverHandle == kBootloader; }));
    // The arrival was handled, and each receiver timer running fired once since.
    ASSERT_TRUE(runUntilPostedHandled());
    ASSERT_TRUE(runUntilTimerFired(dlg().view().timerReceiverGone));
    ASSERT_TRUE(runUntilTimerFired(dlg().view().timerReceiverWait));
    EXPECT_EQ(dlg().view().stateHistory.size(), before) << history();  // neither 10 nor 0 nor 9
    EXPECT_TRUE(dlg().view().receiverUpdateRunning);

    receiver->raise(kBootloader, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_FAILED);
    ASSERT_TRUE(runUntil([&] { return !dlg().view().receiverUpdateRunning; }));
    // The mouse is unpaired and the receiver took a part of the image: the
    // run ends saying so, and may close.
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_EQ(instruction().rfind(LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER"), 0), 0u) << instruction();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_TRUE(dlg().AllowClose());
}

// Two decisions in a row (the receiver checked, then found in its
// bootloader) queue two offers of Start; the user presses Start at the first.
// The second offer, run after the press, is stale: the library is asked for
// one update, which runs.
TEST_F(ReceiverUpdateTest, StartOfferedAgainByAnEarlierDecisionAsksForOneUpdate)
{
    WriteReceiverImages(bundle);
    start();
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
    receiverArrives("RQR_039_004_00035");
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    dlg().SwitchToStateAsync(DFU_STATE_ASK_TO_START);  // the second decision's offer, queued
    ASSERT_TRUE(delegate->startButton->performClick());
    // The user presses Start whenever it is offered.
    ASSERT_TRUE(runUntil([&] {
        if (!delegate->startButton->isHidden())
            delegate->startButton->performClick();
        return dlg().view().receiverUpdateRunning;
    })) << history();
    ASSERT_TRUE(runUntilPostedHandled());  // the stale offer ran
    if (!delegate->startButton->isHidden())
        delegate->startButton->performClick();
    ASSERT_TRUE(runUntilPostedHandled());
    const auto c = receiver->calls();
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& call) { return call.rfind("dfu ", 0) == 0; }), 1)
        << history();
    EXPECT_EQ(dlg().view().receiverAttempts, 1);
    EXPECT_TRUE(dlg().view().receiverUpdateRunning);
    EXPECT_NE(dlg().view().state, DFU_STATE_ERROR) << history();
}

// The bar follows the library's share of the image (its event's parameter),
// never goes back, and is full only with the last step: the library's steps
// for an image of 130 lines (some shares repeat), then a repeated and an
// older share.
TEST_F(ReceiverUpdateTest, TheBarFollowsTheLibrarysShareAndIsFullOnlyAtTheEnd)
{
    startReceiverUpdate();
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
    const auto steps = [&] {
        return std::count(dlg().view().stateHistory.begin(), dlg().view().stateHistory.end(),
                          DFU_STATE_RECEIVER_PROGRESS);
    };
    const int lines = 130;
    std::vector<std::uint64_t> shares;
    for (int line = 1; line <= lines; ++line)
        shares.push_back(std::uint64_t(line) * 100 / lines);
    shares.insert(shares.end(), {100, 57});
    for (std::size_t i = 0; i < shares.size(); ++i) {
        receiver->raise(kBootloader, DJ_EVENT_DFU_PROGRESS, shares[i]);
        ASSERT_TRUE(runUntil([&] { return steps() == std::ptrdiff_t(i + 1); })) << i;
        // After the last line the bar stays full.
        const double expected = i < std::size_t(lines) ? double(shares[i]) : 100.0;
        ASSERT_EQ(delegate->progressBar->doubleValue(), expected) << "step " << i + 1;
    }
    EXPECT_EQ(delegate->progressBar->maxValue(), 100);
    EXPECT_FALSE(delegate->progressBar->isHidden());
}

// The error countdown that starts while the receiver is flashed (an injected
// failure's restart refused by the busy library) waits at its last tick until
// the library's end, which leaves the error state as it is. The error says
// only what is known: the update still runs; its end is said when it comes,
// and the receiver back with its firmware opens its pairing lock for the
// mouse this run unpaired, which the error says too.
TEST_F(ReceiverUpdateTest, TheErrorCountdownWaitsForTheEndOfTheFlash)
{
    ASSERT_NO_FATAL_FAILURE(errorWhileTheReceiverIsFlashed());
    EXPECT_EQ(dlg().view().settings.commandLine.faildongle, 0);
    EXPECT_EQ(dlg().view().receiverAttempts, 2);
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_UPDATE_STILL_RUNNING"));
    ASSERT_TRUE(runUntil([&] { return dlg().view().exitCountdown <= 1; }));
    for (int tick = 0; tick < 3; ++tick)  // more ticks at the last one
        ASSERT_TRUE(runUntilTimerFired(dlg().view().timerExit));
    ASSERT_TRUE(dlg().view().timerExit);
    EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
    EXPECT_FALSE(called("open 256 30"));
    receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, 3);
    // The first update ends written, and the receiver comes back with its
    // new firmware under a new handle (queued before the next tick).
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
    receiver->remove(kReceiver);
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
    raiseUpdatedReceiver();
    ASSERT_TRUE(runUntil([&] { return lockOpenedOrNever(); })) << history();
    EXPECT_TRUE(called("open 768 30")) << ::testing::PrintToString(receiver->calls());
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_RUNS_AGAIN") + "\n" + LoadText("IDS_PAIR_TAMBER"));
    const auto texts = recorder->values("instructionsLabel", "text");
    // Written, the receiver restarts: the error waits for it, for the mouse.
    EXPECT_NE(std::find(texts.begin(), texts.end(), LoadText("IDS_RECEIVER_WRITTEN_WAITING")), texts.end());
    ASSERT_TRUE(runUntilTerminated()) << history();
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_FALSE(entered(DFU_STATE_RECEIVER_UPDATED));
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
}

// The error state came while the receiver was flashed (the injected
// failure's restart refused by the busy library); the library then says
// SUCCEEDED, the receiver's firmware written, and the receiver restarts
// slowly. The countdown holds at its last tick for it, a bounded time. Back
// during that wait (also after a glimpse of its bootloader), the receiver
// opens its lock for the mouse this run unpaired, the countdown starts again
// so that the mouse can be paired, and the program's end opens the lock once
// more. Back in its bootloader, the wait ends and the error says where the
// receiver is. Never back, the run ends saying that the mouse is unpaired and
// how to pair it, and that way works: a new run with the receiver back opens
// its lock for the mouse.
TEST_F(ReceiverUpdateTest, AWrittenReceiverSlowToComeBackStillGetsItsMouse)
{
    enum class Return { Back, BootloaderThenBack, BootloaderOnly, Never };
    auto& app = NSApplication::sharedApplication();
    for (const Return comes : {Return::Back, Return::BootloaderThenBack, Return::BootloaderOnly, Return::Never}) {
        SCOPED_TRACE(static_cast<int>(comes));
        settings.receiverReturnMs = comes == Return::Never ? 300 : kRoomyMs;
        ASSERT_NO_FATAL_FAILURE(errorWhileTheReceiverIsFlashed());
        receiver->remove(kReceiver);
        receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
        receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_TRUE(runUntil([&] { return !dlg().view().receiverUpdateRunning; })) << history();
        if (comes == Return::Never) {
            ASSERT_TRUE(runUntilTerminated()) << history();
            EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(300));
            const std::string words = LoadText("IDS_RECEIVER_NOT_BACK_MOUSE_UNPAIRED");
            EXPECT_EQ(instruction(), words);
            expectEndedSayingWithNoLockOpened(words);
            EXPECT_EQ(app.terminationStatus(), 1);
            // As the last words say: the receiver back, a new run opens its
            // lock, and the mouse switched off and on pairs.
            runAgain();
            receiver->addReceiver(kUpdated, "RQR_039_004_00036");
            receiver->raise(kUpdated, DJ_EVENT_DEVICE_ARRIVAL);
            ASSERT_TRUE(runUntil([&] { return called("open 768 30"); })) << history();
            EXPECT_EQ(dlg().view().state, DFU_STATE_PAIR) << history();
            EXPECT_EQ(instruction(), LoadText("IDS_PAIR_TAMBER"));
            TearDown();
            SetUp();
            continue;
        }
        ASSERT_TRUE(runUntil([&] { return dlg().view().exitCountdown <= 1 || app.isTerminated(); }));
        for (int tick = 0; tick < 3; ++tick)  // more ticks at the last one
            ASSERT_TRUE(runUntilTimerFired(dlg().view().timerExit));
        ASSERT_FALSE(app.isTerminated());
        EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_WRITTEN_WAITING"));
        if (comes != Return::Back) {
            receiver->addReceiver(kBootloader, "BL_003_002_00009", 0x0302, 0x5D07, 4);
            receiver->raise(kBootloader, DJ_EVENT_DEVICE_ARRIVAL);
        }
        if (comes == Return::BootloaderOnly) {
            // The wait is over: the error says where the receiver is, and
            // the countdown starts again so that this can be read.
            ASSERT_TRUE(runUntil([&] {
                return instruction() == LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER") || app.isTerminated();
            })) << history();
            EXPECT_EQ(dlg().view().exitCountdown, settings.exitTicks);
            ASSERT_TRUE(runUntilTerminated()) << history();
            EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER"));
            for (const auto& call : receiver->calls())
                EXPECT_EQ(call.rfind("open", 0), std::string::npos) << call;
        } else {
            if (comes == Return::BootloaderThenBack) {
                receiver->remove(kBootloader);
                receiver->raise(kBootloader, DJ_EVENT_DEVICE_REMOVAL);
            }
            raiseUpdatedReceiver();
            ASSERT_TRUE(runUntil([&] { return lockOpenedOrNever(); })) << history();
            EXPECT_TRUE(called("open 768 30")) << ::testing::PrintToString(receiver->calls());
            ASSERT_TRUE(runUntilTerminated()) << history();
            EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_RUNS_AGAIN") + "\n" + LoadText("IDS_PAIR_TAMBER"));
            EXPECT_TRUE(runUntil([&] {
                const auto calls = receiver->calls();
                return std::count(calls.begin(), calls.end(), "open 768 30") == 2;
            })) << ::testing::PrintToString(receiver->calls());
        }
        EXPECT_EQ(app.terminationStatus(), 1);
        TearDown();
        SetUp();
    }
}

// The library reports the receiver written (SUCCEEDED), and the receiver,
// gone for its restart, does not come back: the run waits for it no longer
// than the error state's wait for a written receiver (receiverReturnMs from
// the library's end), then ends in its error state with that wait's words
// (the mouse is not paired, and how to pair it), and its countdown ends the
// program; a close asked for meanwhile was refused and is done then. Back
// with its firmware later in the countdown, the receiver still opens its
// lock for the mouse this run unpaired.
TEST_F(ReceiverUpdateTest, AnUpdatedReceiverThatNeverComesBackEndsTheRunSayingHowToPair)
{
    auto& app = NSApplication::sharedApplication();
    const std::string words = LoadText("IDS_RECEIVER_NOT_BACK_MOUSE_UNPAIRED");
    for (const bool backLate : {false, true}) {
        SCOPED_TRACE(backLate);
        settings.receiverReturnMs = 300;
        if (backLate)
            settings.exitTicks = 100000;  // the receiver comes back within the countdown, however loaded the machine
        ASSERT_NO_FATAL_FAILURE(startReceiverUpdate());
        ASSERT_NO_FATAL_FAILURE(updateRuns());
        receiver->remove(kReceiver);
        receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
        receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_TRUE(runUntilState(DFU_STATE_RECEIVER_UPDATED)) << history();
        EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_RESTARTING"));
        if (!backLate) {
            EXPECT_FALSE(dlg().RequestClose());  // refused while the receiver restarts, and remembered
            ASSERT_TRUE(runUntilTerminated()) << history();
            EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(300));
            EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR) << history();
            expectEndedSayingWithNoLockOpened(words);
        } else {
            ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
            EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(300));
            EXPECT_EQ(instruction(), words);
            raiseUpdatedReceiver();
            ASSERT_TRUE(runUntil([&] { return called("open 768 30"); })) << history();
            EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_RUNS_AGAIN") + "\n" + LoadText("IDS_PAIR_TAMBER"));
            dlg().view().exitCountdown = std::min(dlg().view().exitCountdown, 2);
            ASSERT_TRUE(runUntilTerminated()) << history();
        }
        EXPECT_EQ(app.terminationStatus(), 1);
        TearDown();
        SetUp();
    }
}

// The written receiver comes back with its firmware after its update's end,
// and leaves again before its pairing lock has opened for the mouse this run
// unpaired: while it waits for its paired devices (16), as its check runs (9),
// or at the decision after it (0). The run waits for it again, as for its
// return from the restart (the window says so, a close stays refused), a
// bounded time from its departure. Back again, it opens its lock for the
// mouse; never back, the run ends in its error state saying that the mouse
// is not paired and how to pair it.
TEST_F(ReceiverUpdateTest, AWrittenReceiverGoneAgainBeforeItsLockOpensIsWaitedForAgain)
{
    constexpr std::uint64_t kAgain = kUpdated + 1;  // its handle when it comes back again
    enum class Moment { WaitingForItsDevices, AtItsCheck, AtTheDecision };
    auto& app = NSApplication::sharedApplication();
    const std::string words = LoadText("IDS_RECEIVER_NOT_BACK_MOUSE_UNPAIRED");
    for (const Moment moment : {Moment::WaitingForItsDevices, Moment::AtItsCheck, Moment::AtTheDecision}) {
        for (const bool backAgain : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "moment " << static_cast<int>(moment) << ", back again " << backAgain);
            settings.receiverReturnMs = kRoomyMs;  // the first return surely comes within its wait
            bool updated = false, departed = false;
            std::chrono::steady_clock::time_point departedAt;
            const auto depart = [&] {
                departed = true;
                departedAt = std::chrono::steady_clock::now();
                receiver->raise(kUpdated, DJ_EVENT_DEVICE_REMOVAL);
            };
            // The departure on the way from its return to its lock: as the
            // state is entered, before its work (the removal is handled in it).
            settings.entering = [&](const CQ620DFUDlg&, DFU_STATE next) {
                updated = updated || next == DFU_STATE_RECEIVER_UPDATED;
                if (!updated || departed)
                    return;
                if ((moment == Moment::AtItsCheck && next == DFU_STATE_CHECK_RECEIVER) ||
                    (moment == Moment::AtTheDecision && next == DFU_STATE_DECIDE))
                    depart();
            };
            ASSERT_NO_FATAL_FAILURE(startReceiverUpdate());
            ASSERT_NO_FATAL_FAILURE(updateRuns());
            receiver->remove(kReceiver);
            receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
            receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
            ASSERT_TRUE(runUntilState(DFU_STATE_RECEIVER_UPDATED)) << history();
            if (moment == Moment::WaitingForItsDevices)
                dlg().view().settings.receiverWaitMs = kRoomyMs;  // it leaves before its devices are looked at
            raiseUpdatedReceiver();
            if (moment == Moment::WaitingForItsDevices) {
                ASSERT_TRUE(runUntil([&] { return instruction() == LoadText("IDS_RECEIVER_BACK"); })) << history();
                dlg().view().settings.receiverWaitMs = settings.receiverWaitMs;
                depart();
            }
            dlg().view().settings.receiverReturnMs = backAgain ? kRoomyMs : 300;
            ASSERT_TRUE(runUntil([&] { return departed; })) << history();
            receiver->remove(kUpdated);
            if (!backAgain) {
                ASSERT_TRUE(runUntilTerminated()) << history();
                EXPECT_GE(std::chrono::steady_clock::now() - departedAt, std::chrono::milliseconds(300));
                EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR) << history();
                EXPECT_EQ(instruction(), words);
                expectEndedSayingWithNoLockOpened(words);
                EXPECT_EQ(app.terminationStatus(), 1);
            } else {
                // Waited for again, as after its restart.
                ASSERT_TRUE(runUntil([&] {
                    return dlg().view().state == DFU_STATE_RECEIVER_UPDATED && dlg().view().timerReceiverReturn &&
                           !dlg().switchesPending();
                })) << history();
                EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_GONE_AGAIN"));
                EXPECT_FALSE(dlg().AllowClose());
                for (const auto& call : receiver->calls())
                    EXPECT_EQ(call.rfind("open", 0), std::string::npos) << call;
                receiver->addReceiver(kAgain, "RQR_039_004_00036");
                receiver->raise(kAgain, DJ_EVENT_DEVICE_ARRIVAL);
                ASSERT_TRUE(runUntil([&] { return called("open 769 30"); })) << history();
                EXPECT_EQ(dlg().view().state, DFU_STATE_PAIR) << history();
                EXPECT_EQ(instruction(), LoadText("IDS_PAIR_TAMBER"));
                receiver->addChild(kMouse + 1, kAgain);
                receiver->raise(kMouse + 1, DJ_EVENT_DEVICE_ARRIVAL, kAgain);
                receiver->raise(kAgain, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
                ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
                EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
            }
            settings.entering = nullptr;
            TearDown();
            SetUp();
        }
    }
}

// A fault option fires whatever random point it draws: -faildongle= at the
// step of the library's progress that carries the bar to its point (with the
// first step for a point of 0, where the bar starts), and -failmouse= within
// the bytes an attempt sends.
TEST_F(ReceiverUpdateTest, AFaultOptionFiresWhereverItsRandomPointFalls)
{
    for (const int point : {0, 1, 57, 99}) {
        SCOPED_TRACE(::testing::Message() << "-faildongle=1 at " << point);
        g_cmdLineParams.faildongle = 1;
        settings.random = [point] { return point; };
        startReceiverUpdate();
        receiver->dfuResult = false;  // the injected restart is refused: the run ends in its error state
        receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
        int firedAt = 0;  // the step that started the update again
        for (int percent = 1; percent <= 100 && firedAt == 0; ++percent) {
            receiver->raise(kBootloader, DJ_EVENT_DFU_PROGRESS, percent);
            ASSERT_TRUE(runUntilPostedHandled()) << history();
            if (dlg().view().receiverAttempts == 2)
                firedAt = percent;
        }
        EXPECT_EQ(firedAt, std::max(point, 1));
        EXPECT_EQ(dlg().view().settings.commandLine.faildongle, 0);
        EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR) << history();
        TearDown();
        SetUp();
    }
    for (const int point : {0, 99}) {
        SCOPED_TRACE(::testing::Message() << "-failmouse=1 at " << point);
        g_cmdLineParams.failmouse = 1;
        settings.random = [point] { return point; };
        mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};  // the mouse is outdated
        startWithMouse(false);
        receiverArrives();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        EXPECT_EQ(dlg().view().settings.commandLine.failmouse, 0);
        EXPECT_EQ(dlg().view().mouseAttempts, 1u);
        // The attempt after the failure completes both images (the failed
        // one may have, when its failure came with the last packet).
        const auto images = mouse->flash->completedImages();
        ASSERT_GE(images.size(), 2u);
        EXPECT_EQ(std::vector<Bytes>(images.end() - 2, images.end()), (std::vector<Bytes>{mainImage, radioImage}));
        TearDown();
        SetUp();
    }
}

// The error state came while the receiver was flashed (the injected
// failure's restart refused by the busy library). The flash's last news (the
// old handle's removal, the updated receiver's arrival, the library's last
// progress and its SUCCEEDED) come in every order: a progress that comes
// after the receiver was seen back with its firmware tells of the flash that
// is over and never leaves it "in its bootloader". Every order opens the
// lock for the mouse this run unpaired, the error says that the receiver
// runs its firmware and how the mouse pairs, never to run the update again,
// and the close opens the lock once more for the time after the program.
TEST_F(ReceiverUpdateTest, LateProgressAfterTheReceiversReturnLeavesItPairingInEveryOrder)
{
    const std::string back = LoadText("IDS_RECEIVER_RUNS_AGAIN") + "\n" + LoadText("IDS_PAIR_TAMBER");
    std::string order = "APRS";  // sorted: every permutation follows
    do {
        SCOPED_TRACE(order);
        settings.exitTicks = 100000;  // no quitting before the test closes
        ASSERT_NO_FATAL_FAILURE(errorWhileTheReceiverIsFlashed());
        ASSERT_EQ(instruction(), LoadText("IDS_RECEIVER_UPDATE_STILL_RUNNING"));
        receiver->addReceiver(kUpdated, "RQR_039_004_00036");
        for (const char event : order) {
            switch (event) {
                case 'R':
                    receiver->remove(kReceiver);
                    receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
                    break;
                case 'A':
                    receiver->raise(kUpdated, DJ_EVENT_DEVICE_ARRIVAL);
                    break;
                case 'P':
                    receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, 100);
                    break;
                case 'S':
                    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
                    break;
            }
        }
        ASSERT_TRUE(runUntilPostedHandled()) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_TRUE(called("open 768 30")) << ::testing::PrintToString(receiver->calls());
        EXPECT_EQ(instruction(), back);
        const auto texts = recorder->values("instructionsLabel", "text");
        for (const auto& text : texts)
            EXPECT_EQ(text.find(LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER")), std::string::npos) << text;
        EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
        // Closed before the mouse paired: the lock opens again as the program ends.
        NSApplication::sharedApplication().terminate(nullptr);
        ASSERT_TRUE(NSApplication::sharedApplication().isTerminated()) << history();
        EXPECT_TRUE(runUntil([&] {
            const auto calls = receiver->calls();
            return std::count(calls.begin(), calls.end(), "open 768 30") == 2;
        })) << ::testing::PrintToString(receiver->calls());
        TearDown();
        SetUp();
    } while (std::next_permutation(order.begin(), order.end()));
}

// A close asked for while the receiver is flashed is remembered; the
// injected failure's restart, refused by the busy library, ends the run in
// its error state while the flash goes on. Once the flash has ended, the
// remembered close waits for the mouse this run unpaired: while the written
// receiver restarts (its SUCCEEDED before its return) and while its lock is
// open for the mouse. It is done once the mouse has paired, or at the end of
// the error's countdown, as the window says: the lock's time running out
// first does not close it. A new request during the wait closes at once.
TEST_F(ReceiverUpdateTest, ARememberedCloseWaitsInTheErrorStateForTheMouseToPair)
{
    enum class End { Paired, AskedAgain, CountdownEnds };
    auto& app = NSApplication::sharedApplication();
    const std::string back = LoadText("IDS_RECEIVER_RUNS_AGAIN") + "\n" + LoadText("IDS_PAIR_TAMBER");
    const std::string note = "\n" + LoadText("IDS_CLOSE_AFTER_PAIRING_IN_ERROR");
    for (const bool endFirst : {true, false}) {
        for (const End end : {End::Paired, End::AskedAgain, End::CountdownEnds}) {
            SCOPED_TRACE(::testing::Message()
                         << (endFirst ? "SUCCEEDED, then the receiver back" : "back, then SUCCEEDED") << ", end "
                         << int(end));
            g_cmdLineParams.faildongle = 1;
            settings.random = [] { return 2; };  // fail at the second step
            settings.exitTicks = 100000;         // the countdown ends when the test says so
            settings.pairingSeconds = end == End::CountdownEnds ? 1 : 600;
            settings.pairingGraceMs = 200;
            startReceiverUpdate();
            receiver->dfuResult = false;  // the library is busy with the first update
            receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
            ASSERT_TRUE(runUntilState(DFU_STATE_RECEIVER_UPDATE_RUNNING)) << history();
            delegate->terminationSignal(SIGINT);
            ASSERT_TRUE(dlg().closeRemembered());
            receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, 1);
            receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, 2);
            ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
            receiver->addReceiver(kUpdated, "RQR_039_004_00036");
            receiver->remove(kReceiver);
            receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
            if (endFirst) {
                receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
                ASSERT_TRUE(runUntil([&] { return !dlg().view().receiverUpdateRunning; })) << history();
                ASSERT_TRUE(runUntilIdle());
                // Written, the receiver restarts: its lock opens once it is back.
                EXPECT_FALSE(dlg().CloseDue());
                EXPECT_FALSE(app.isTerminated());
                EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_WRITTEN_WAITING") + note);
            }
            receiver->raise(kUpdated, DJ_EVENT_DEVICE_ARRIVAL);
            if (!endFirst)
                receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
            const std::string open = "open 768 " + std::to_string(settings.pairingSeconds);
            ASSERT_TRUE(runUntil([&] { return lockOpenedOrNever(open); })) << history();
            const auto opened = std::chrono::steady_clock::now();
            ASSERT_TRUE(runUntilIdle());
            ASSERT_TRUE(runUntilPostedHandled());
            EXPECT_TRUE(dlg().AwaitingPairing());
            EXPECT_FALSE(dlg().CloseDue());
            EXPECT_FALSE(app.isTerminated());
            EXPECT_EQ(instruction(), back + note);
            switch (end) {
                case End::Paired:
                    receiver->addChild(kMouse + 1, kUpdated);
                    receiver->raise(kMouse + 1, DJ_EVENT_DEVICE_ARRIVAL, kUpdated);
                    ASSERT_TRUE(runUntilTerminated()) << history();
                    EXPECT_EQ(dlg().view().pairedMouseHandle, kMouse + 1);
                    break;
                case End::AskedAgain:
                    delegate->terminationSignal(SIGINT);
                    EXPECT_TRUE(app.isTerminated());
                    break;
                case End::CountdownEnds: {
                    // The lock's time and its grace run out: the countdown
                    // still bounds the wait, as said.
                    const auto ranOut = opened + std::chrono::milliseconds(1500);
                    ASSERT_TRUE(
                        runUntil([&] { return app.isTerminated() || std::chrono::steady_clock::now() > ranOut; }));
                    EXPECT_FALSE(app.isTerminated());
                    EXPECT_EQ(instruction(), back + note);
                    dlg().view().exitCountdown = 2;
                    ASSERT_TRUE(runUntilTerminated()) << history();
                    EXPECT_TRUE(dlg().view().countdownEnded);
                    // The program's end opens the lock once more for the mouse.
                    EXPECT_TRUE(runUntil([&] {
                        const auto calls = receiver->calls();
                        return std::count(calls.begin(), calls.end(), "open 768 1") == 2;
                    })) << ::testing::PrintToString(receiver->calls());
                    break;
                }
            }
            EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
            EXPECT_EQ(app.terminationStatus(), 1);
            TearDown();
            SetUp();
        }
    }
}

// News that does not belong to the moment: INITIATED and PROGRESS without our
// update, the lock closing outside the pairing; the end of an update changes
// the state wherever it comes, except in the error state.
TEST_F(ReceiverUpdateTest, StaleLibraryNewsIsIgnored)
{
    mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 150, 8);
    start();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    // A lock closing while Start is offered does not finish the run.
    receiver->raise(kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_EQ(dlg().view().state, DFU_STATE_ASK_TO_START) << history();
    delegate->startButton->performClick();
    ASSERT_TRUE(
        runUntil([&] { return dlg().view().state == DFU_STATE_SEND_MAIN_IMAGE && dlg().view().bytesSent > 0; }));
    receiver->raise(kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
    receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, 0);
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    for (DFU_STATE s : {DFU_STATE_RECEIVER_PROGRESS, DFU_STATE_RECEIVER_UPDATE_RUNNING})
        EXPECT_FALSE(entered(s)) << history();
    EXPECT_EQ(mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, radioImage}));

    // SUCCEEDED and FAILED end an update in any state ...
    struct Case {
        DFU_STATE in;
        std::uint64_t status;
        DFU_STATE to;
    };
    for (const Case c : {Case{DFU_STATE_FINISHED, DJ_DFU_SUCCEEDED, DFU_STATE_RECEIVER_UPDATED},
                         Case{DFU_STATE_POWER_CYCLE_MOUSE, DJ_DFU_FAILED, DFU_STATE_DECIDE},
                         Case{DFU_STATE_ERROR, DJ_DFU_SUCCEEDED, DFU_STATE_ERROR}}) {
        dlg().SwitchToState(c.in);
        dlg().view().receiverUpdateRunning = true;
        receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, c.status);
        ASSERT_TRUE(runUntil([&] { return !dlg().view().receiverUpdateRunning; }));
        EXPECT_EQ(dlg().view().stateHistory.back(), c.to) << history();
    }
}

// The receiver's files: none in the bundle, a test image outside the demo,
// a directory in the image's place, files the library's update cannot write,
// and a folder of the user's without a signature file. Files that cannot be
// used are refused before the mouse is unpaired, with the reason and the file.
TEST_F(ReceiverUpdateTest, TheReceiverFilesGivenToTheLibrary)
{
    const std::string hex = "RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin.hex";
    struct Case {
        const char* name;
        bool images;
        bool acceptTest;
        bool directory;     // a directory in the image's place
        DJ_STATUS library;  // the library's check
        const char* reason;
    };
    for (const Case c :
         {Case{"missing", false, true, false, DJ_SUCCESS, "IDS_FIRMWARE_MISSING"},
          Case{"test image outside the demo", true, false, false, DJ_SUCCESS, "IDS_TEST_FIRMWARE_REFUSED"},
          Case{"refused by the library", true, true, false, DJ_RESOURCE_ERROR, "IDS_RECEIVER_FIRMWARE_REFUSED"},
          Case{"not a regular file", false, true, true, DJ_SUCCESS, "IDS_FIRMWARE_UNREADABLE"}}) {
        SCOPED_TRACE(c.name);
        settings.acceptTestFirmware = c.acceptTest;
        // Images of the mouse without the test marker (never sent: the mouse is current).
        mainImage = Bytes(160, 0x11);
        radioImage = Bytes(160, 0x22);
        if (c.images)
            WriteReceiverImages(bundle);
        if (c.directory) {
            std::filesystem::remove(bundle.folder() + "/firmware/" + hex);
            std::filesystem::create_directories(bundle.folder() + "/firmware/" + hex);
        }
        receiver = new ScriptedReceiver;
        receiver->checkResult = c.library;
        ASSERT_NO_FATAL_FAILURE(pressStartForTheReceiver());
        ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
        EXPECT_NE(instruction().find(LoadText(c.reason)), std::string::npos) << instruction();
        EXPECT_NE(instruction().find(hex), std::string::npos) << instruction();
        EXPECT_FALSE(called("unpair 512")) << ::testing::PrintToString(receiver->calls());
        EXPECT_FALSE(called("dfu 256")) << ::testing::PrintToString(receiver->calls());
        EXPECT_FALSE(entered(DFU_STATE_PAIR)) << history();
        EXPECT_FALSE(dlg().view().receiverUpdateRunning);
        TearDown();
        SetUp();
    }

    std::filesystem::remove(bundle.folder() + "/firmware/" + hex);
    // -forcedir= with a .hex and no .pkcs1: a receiver that takes signed
    // firmware only needs its signature, which is named as missing before
    // the mouse is unpaired; with it, both go to the library.
    const auto& signedImage = sim::firmware::receiverDemoImages().front();
    bundle.writeText("user/a.hex", sim::firmware::toIntelHex(sim::firmware::receiverImageBytes(signedImage)));
    g_cmdLineParams.forcedir = bundle.folder() + "/user";
    g_cmdLineParams.skipmouse = true;  // no mouse images in the folder
    receiver = new ScriptedReceiver;
    ASSERT_NO_FATAL_FAILURE(pressStartForTheReceiver());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_TRUE(dlg().view().secureReceiver);
    EXPECT_NE(instruction().find(LoadText("IDS_SIGNATURE_MISSING") + " " + bundle.folder() + "/user/*.pkcs1"),
              std::string::npos)
        << instruction();
    EXPECT_FALSE(called("unpair 512")) << ::testing::PrintToString(receiver->calls());
    EXPECT_FALSE(called("dfu 256")) << ::testing::PrintToString(receiver->calls());
    TearDown();
    SetUp();
    bundle.writeText("user/a.hex", sim::firmware::toIntelHex(sim::firmware::receiverImageBytes(signedImage)));
    bundle.write("user/a.pkcs1", sim::firmware::signatureBytes(signedImage));
    g_cmdLineParams.forcedir = bundle.folder() + "/user";
    g_cmdLineParams.skipmouse = true;
    startReceiverUpdate();
    EXPECT_EQ(lastCall(), "dfu 256 " + bundle.folder() + "/user/a.hex " + bundle.folder() + "/user/a.pkcs1");
}

// -forcedir= with the receiver's signed image and a signature file shorter
// than the 256 bytes the updater holds the receiver's bootloader to check the
// image by (cut to 255, 128, 100 or 16 bytes, which the library would write,
// or to 15, which it refuses, or empty): refused before the mouse is
// unpaired, naming the file and why; nothing reaches the library's update.
// 256 bytes are taken, and so are bytes past them (257).
TEST_F(ReceiverUpdateTest, ASignatureTheReceiverWouldRefuseLeavesTheMousePaired)
{
    const auto& signedImage = sim::firmware::receiverDemoImages().front();
    ASSERT_FALSE(signedImage.signatureName.empty());
    const auto whole = sim::firmware::signatureBytes(signedImage);
    struct Case {
        std::size_t size;
        const char* reason;  // none: taken
        std::string said;
    };
    for (const Case& c : {Case{255, "IDS_SIGNATURE_TOO_SHORT", " (255 of 256 bytes)"},
                          Case{128, "IDS_SIGNATURE_TOO_SHORT", " (128 of 256 bytes)"},
                          Case{100, "IDS_SIGNATURE_TOO_SHORT", " (100 of 256 bytes)"},
                          Case{16, "IDS_SIGNATURE_TOO_SHORT", " (16 of 256 bytes)"},
                          Case{15, "IDS_SIGNATURE_TOO_SHORT", " (15 of 256 bytes)"},
                          Case{0, "IDS_FIRMWARE_UNREADABLE", ""}, Case{256, nullptr, ""}, Case{257, nullptr, ""}}) {
        SCOPED_TRACE(c.size);
        const std::string folder = bundle.folder() + "/user";
        const std::string hex = folder + "/" + signedImage.hexName;
        const std::string signature = folder + "/" + signedImage.signatureName;
        bundle.writeText("user/" + signedImage.hexName,
                         sim::firmware::toIntelHex(sim::firmware::receiverImageBytes(signedImage)));
        Bytes bytes(whole.begin(), whole.end());
        bytes.resize(c.size, 0x5A);
        bundle.write("user/" + signedImage.signatureName, bytes);
        g_cmdLineParams.forcedir = folder;
        g_cmdLineParams.skipmouse = true;  // no mouse images in the folder
        ASSERT_NO_FATAL_FAILURE(pressStartForTheReceiver());
        if (!c.reason) {
            ASSERT_TRUE(runUntil([&] { return dlg().view().receiverUpdateRunning; })) << history();
            EXPECT_TRUE(called("unpair 512"));
            EXPECT_EQ(lastCall(), "dfu 256 " + hex + " " + signature);
        } else {
            ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
            EXPECT_NE(instruction().find(LoadText(c.reason) + " " + signature + c.said), std::string::npos)
                << instruction();
            EXPECT_FALSE(called("unpair 512")) << ::testing::PrintToString(receiver->calls());
            EXPECT_FALSE(called("dfu 256 " + hex + " " + signature)) << ::testing::PrintToString(receiver->calls());
            EXPECT_TRUE(dlg().view().pairedMouseHandle);
        }
        TearDown();
        SetUp();
    }
}

// -forcedir= with several receiver images: the one named as the bundle's
// for the receiver's kind is taken (the signed image and its signature, or
// the other kind's image alone), and the signature of the image taken among
// several; none of them so named ends the run before any device is touched
// (the mouse neither updated nor unpaired), naming a few of them.
TEST_F(ReceiverUpdateTest, TheReceiverImageOfItsKindAmongSeveral)
{
    const auto& signedImage = sim::firmware::receiverDemoImages().front();
    const auto& otherImage = sim::firmware::receiverDemoImages().back();
    ASSERT_FALSE(signedImage.signatureName.empty());
    ASSERT_TRUE(otherImage.signatureName.empty());
    const std::string signedHex = sim::firmware::toIntelHex(sim::firmware::receiverImageBytes(signedImage));
    const std::string otherHex = sim::firmware::toIntelHex(sim::firmware::receiverImageBytes(otherImage));
    const Bytes signature = sim::firmware::signatureBytes(signedImage);
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 400; ++i)
        many.emplace_back("R" + std::to_string(1000 + i) + ".hex", signedHex);
    struct Case {
        const char* name;
        bool signedReceiver;
        bool mouseOutdated;
        std::vector<std::pair<std::string, std::string>> files;  // (name, text) in the folder
        std::string firmware, signature;                         // given to the library ("": refused)
        std::vector<std::string> said;
    };
    const std::string sig(signature.begin(), signature.end());
    const std::vector<std::pair<std::string, std::string>> demo = {
        {otherImage.hexName, otherHex}, {signedImage.hexName, signedHex}, {signedImage.signatureName, sig}};
    int cases = 0;
    for (const Case& c : {
             Case{"both kinds, a receiver that takes signed firmware",
                  true,
                  false,
                  demo,
                  signedImage.hexName,
                  signedImage.signatureName,
                  {}},
             Case{"both kinds, a receiver of the other kind", false, false, demo, otherImage.hexName, "", {}},
             Case{"both kinds, the mouse outdated",
                  true,
                  true,
                  demo,
                  signedImage.hexName,
                  signedImage.signatureName,
                  {}},
             Case{"the signature of the image taken",
                  true,
                  false,
                  {{"a.hex", signedHex}, {"a.pkcs1", sig}, {"b.pkcs1", sig}},
                  "a.hex",
                  "a.pkcs1",
                  {}},
             Case{"two images, neither this receiver's",
                  true,
                  true,
                  {{"a.hex", signedHex}, {"b.hex", otherHex}, {"a.pkcs1", sig}},
                  "",
                  "",
                  {LoadText("IDS_FORCEDIR_CANDIDATES") + " a.hex, b.hex\n",
                   LoadText("IDS_FORCEDIR_TAKES") + " " + signedImage.hexName}},
             Case{"two signatures, neither the image's",
                  true,
                  false,
                  {{signedImage.hexName, signedHex}, {"x.pkcs1", sig}, {"y.pkcs1", sig}},
                  "",
                  "",
                  {LoadText("IDS_FORCEDIR_CANDIDATES") + " x.pkcs1, y.pkcs1\n",
                   LoadText("IDS_FORCEDIR_TAKES") + " " + signedImage.signatureName}},
             Case{"400 images",
                  true,
                  false,
                  many,
                  "",
                  "",
                  {LoadText("IDS_FORCEDIR_CANDIDATES") + " R1000.hex, R1001.hex, R1002.hex, R1003.hex, R1004.hex, "
                                                         "R1005.hex, R1006.hex, R1007.hex and 392 more\n"}},
         }) {
        SCOPED_TRACE(c.name);
        const std::string user = "user" + std::to_string(cases++);
        const std::string folder = bundle.folder() + "/" + user;
        for (const auto& [name, text] : c.files)
            bundle.writeText(user + "/" + name, text);
        if (c.mouseOutdated) {
            mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};
            bundle.write(user + "/MPM01_B0023.dfu", mainImage);
            bundle.write(user + "/RQI0104_B0019_gaming_cc2543.dfu", radioImage);
        } else {
            g_cmdLineParams.skipmouse = true;  // no mouse images in the folder
        }
        g_cmdLineParams.forcedir = folder;
        start();
        ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
        if (c.signedReceiver)
            receiverArrives("RQR_039_004_00035");
        else
            receiverArrives("RQR_039_003_00034", 0x3903);
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
        if (!c.firmware.empty()) {
            ASSERT_TRUE(runUntil([&] { return dlg().view().receiverUpdateRunning; })) << history() << instruction();
            EXPECT_EQ(lastCall(), "dfu 256 " + folder + "/" + c.firmware + " " +
                                      (c.signature.empty() ? "(null)" : folder + "/" + c.signature));
        } else {
            ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
            const std::string text = instruction();
            EXPECT_NE(text.find(LoadText("IDS_FORCEDIR_SEVERAL") + " " + folder + "\n"), std::string::npos) << text;
            for (const auto& said : c.said)
                EXPECT_NE(text.find(said), std::string::npos) << said << " in " << text;
            EXPECT_EQ(text.find("R1008.hex"), std::string::npos) << text;
            const auto calls = receiver->calls();
            EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                    [](const std::string& call) {
                                        return call.rfind("check ", 0) == 0 || call.rfind("unpair", 0) == 0 ||
                                               call.rfind("dfu", 0) == 0;
                                    }),
                      0)
                << ::testing::PrintToString(calls);
            EXPECT_FALSE(entered(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER)) << history();
        }
        TearDown();
        SetUp();
    }
}

// The receiver's files are read and checked once, before the mouse is
// unpaired; the update's start (and state 17 again after the mouse's update)
// only looks whether they changed since the check (their size and time): a
// run reads them twice (the check, the library's update). A file changed
// since is checked again in full before the library gets it, and one that no
// longer passes is never given to it.
TEST_F(ReceiverUpdateTest, TheFilesAreCheckedOnceAndAgainOnlyWhenChanged)
{
    const std::string stem = bundle.folder() + "/firmware/RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin";
    const auto touch = [](const std::string& path) {
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
    };
    struct Case {
        const char* name;
        bool mouseOutdated;            // the mouse is updated first, state 17 runs twice
        std::function<void()> change;  // between the check and the update's start
        std::size_t checks;            // the library's checks of the files
        bool sent;                     // the files were given to the library's update
    };
    for (const Case& c : {
             Case{"unchanged", false, nullptr, 1, true},
             Case{"unchanged, the mouse updated first", true, nullptr, 1, true},
             Case{"the image's time changed", false, [&] { touch(stem + ".hex"); }, 2, true},
             Case{"the signature's time changed", false, [&] { touch(stem + ".pkcs1"); }, 2, true},
             Case{"the image damaged", false,
                  [&] { bundle.writeText("firmware/RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin.hex", ":00zz\n"); }, 2,
                  false},
         }) {
        SCOPED_TRACE(c.name);
        if (c.mouseOutdated)
            mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};
        WriteReceiverImages(bundle);
        bool changed = false;
        settings.entering = [&](const CQ620DFUDlg&, DFU_STATE next) {
            if (next == DFU_STATE_START_RECEIVER_UPDATE && !changed && c.change)
                c.change();
            changed = changed || next == DFU_STATE_START_RECEIVER_UPDATE;
        };
        ASSERT_NO_FATAL_FAILURE(pressStartForTheReceiver());
        ASSERT_TRUE(runUntil([&] {
            return dlg().view().receiverUpdateRunning || dlg().view().state == DFU_STATE_ERROR;
        })) << history();
        ASSERT_TRUE(runUntilIdle());
        const auto calls = receiver->calls();
        EXPECT_EQ(std::size_t(std::count_if(calls.begin(), calls.end(),
                                            [](const std::string& call) { return call.rfind("check ", 0) == 0; })),
                  c.checks)
            << ::testing::PrintToString(calls);
        EXPECT_EQ(entered(DFU_STATE_SEND_MAIN_IMAGE), c.mouseOutdated) << history();
        EXPECT_TRUE(called("unpair 512")) << ::testing::PrintToString(calls);
        EXPECT_EQ(called("dfu 256 " + stem + ".hex " + stem + ".pkcs1"), c.sent) << ::testing::PrintToString(calls);
        if (!c.sent) {
            EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR) << history();
            EXPECT_NE(instruction().find(stem + ".hex"), std::string::npos) << instruction();
        }
        TearDown();
        SetUp();
    }
}

// Both devices outdated and the receiver's files unusable: the mouse is
// updated (and never unpaired), then the refusal ends the run.
TEST_F(ReceiverUpdateTest, AnOutdatedMouseIsUpdatedBeforeTheReceiversFilesAreRefusedAndStaysPaired)
{
    mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};
    ASSERT_NO_FATAL_FAILURE(pressStartForTheReceiver());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_NE(history().find("3 17 2 4 5 6 7 17 14"), std::string::npos) << history();
    EXPECT_EQ(MouseVersion(*mouse), "1.5.23");
    EXPECT_FALSE(called("unpair 512")) << ::testing::PrintToString(receiver->calls());
    EXPECT_NE(instruction().find(LoadText("IDS_FIRMWARE_MISSING")), std::string::npos) << instruction();
}

// After the mouse was unpaired, a run never ends with it unpaired from a
// receiver that runs its application firmware: a refused start opens the
// pairing lock before the error; a close after a failed update opens it too.
// A receiver left in its bootloader cannot pair: nothing is opened.
TEST_F(ReceiverUpdateTest, AfterTheUnpairTheLockOpensBeforeTheRunEnds)
{
    // The library refuses the start.
    receiver = new ScriptedReceiver;
    receiver->dfuResult = false;
    WriteReceiverImages(bundle);
    ASSERT_NO_FATAL_FAILURE(pressStartForTheReceiver());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_NE(history().find("17 12 8 14"), std::string::npos) << history();
    EXPECT_TRUE(runUntil([&] { return lastCall() == "open 256 30"; })) << lastCall();
    EXPECT_NE(instruction().find(LoadText("IDS_PAIR_TAMBER")), std::string::npos) << instruction();
    TearDown();
    SetUp();

    // The update failed before the receiver left its firmware: the lock
    // opens, then the error says that its firmware was not changed and how
    // the mouse pairs; Start is not offered again.
    startReceiverUpdate();
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
    receiver->raise(kMouse, DJ_EVENT_DEVICE_REMOVAL);  // the mouse was unpaired
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_FAILED);
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_NE(history().find("13 8 14"), std::string::npos) << history();
    EXPECT_TRUE(runUntil([&] { return lastCall() == "open 256 30"; })) << lastCall();
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_NOT_CHANGED") + "\n" + LoadText("IDS_PAIR_TAMBER"));
    EXPECT_TRUE(delegate->startButton->isHidden());
    TearDown();
    SetUp();

    // The receiver restarted into its bootloader and stays there after the
    // failure: it cannot pair the mouse; nothing is opened, and the error
    // says where the receiver is.
    startReceiverUpdate();
    receiver->addReceiver(kBootloader, "BL_003_002_00009", 0x0302, 0x5D07, 4);
    receiver->raise(kBootloader, DJ_EVENT_DEVICE_ARRIVAL);
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverHandle == kBootloader; })) << history();
    receiver->raise(kBootloader, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_FAILED);
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER"));
    ASSERT_TRUE(runUntilIdle());
    NSApplication::sharedApplication().terminate(nullptr);
    ASSERT_TRUE(NSApplication::sharedApplication().isTerminated()) << history();
    for (const auto& call : receiver->calls())
        EXPECT_EQ(call.rfind("open", 0), std::string::npos) << call;
}

// The companion application: quit at start when it runs (its identifier in
// any letter case), relaunched at the end from where it was found; a
// location left in the user defaults is never launched from.
TEST_F(ReceiverUpdateTest, TheCompanionApplication)
{
    struct Case {
        const char* name;
        const char* identifier;  // nullptr: not running
        bool errorCountdown;
        bool launched;
    };
    for (const Case c :
         {Case{"running", "com.korvaine.gaming", false, true}, Case{"letter case", "COM.Korvaine.Gaming", false, true},
          Case{"another application", "com.korvaine.gaming.helper", false, false},
          Case{"none running", nullptr, false, false}, Case{"none running, error countdown", nullptr, true, false},
          Case{"running, error countdown", "com.korvaine.gaming", true, true}}) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<NSRunningApplication> app;
        if (c.identifier)
            app = platform::workspace::AddRunningApplication(c.identifier, "/opt/korvaine/Gaming.app");
        // A location stored by an earlier run that ended badly.
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setString("/home/user/writable/Evil.app", "QworksPath");
        if (c.errorCountdown)
            mainImage.clear();  // no image: the error state and its countdown
        start();
        if (app) {
            EXPECT_EQ(app->isTerminated(), c.launched);
        }
        EXPECT_EQ(dlg().view().qworksWasRunning, c.launched);
        if (c.errorCountdown) {
            ASSERT_TRUE(runUntilTerminated()) << history();
        } else {
            ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
            NSApplication::sharedApplication().terminate(nullptr);
            ASSERT_TRUE(NSApplication::sharedApplication().isTerminated());
        }
        const auto launches = platform::workspace::Launches();
        if (c.launched) {
            ASSERT_EQ(launches.size(), 1u);
            EXPECT_EQ(launches[0].url, "/opt/korvaine/Gaming.app");
            EXPECT_EQ(launches[0].options, 0x30000ul);
        } else {
            EXPECT_TRUE(launches.empty());
        }
        EXPECT_FALSE(NSUserDefaults::standardUserDefaults().stringForKey("QworksPath"));
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace updater_test
