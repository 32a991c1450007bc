// Closing the updater while it works, over the simulated world: from Start
// until the run rests every way to close is refused and remembered, also
// while the mouse is away between its modes; the remembered close waits for
// the mouse this run unpaired to pair, and is done at the end.
#include <signal.h>

#include "CommandLine.h"
#include "WorldFixture.h"

namespace updater_test {
namespace {

using Mode = sim::SimMouse::Mode;
using sim::Millis;

class ClosingTest : public WorldTest {
protected:
    enum class Way { Signal, QuitAction, CloseBox };
    static const char* Name(Way way)
    {
        return way == Way::Signal ? "signal" : way == Way::QuitAction ? "quit action" : "close box";
    }
    void makeWorld() { world = std::make_unique<sim::UpdaterWorld>(options); }
    // Asks the updater to close as the user would.
    void askToClose(Way way)
    {
        switch (way) {
            case Way::Signal:
                delegate->terminationSignal(SIGTERM);
                break;
            case Way::QuitAction:
                NSApplication::sharedApplication().terminate(nullptr);
                break;
            case Way::CloseBox:
                delegate->mainWindow->performClose();
                break;
        }
    }
    bool terminated() const { return NSApplication::sharedApplication().isTerminated(); }
    // The window's texts so far.
    std::vector<std::string> texts() const { return recorder->values("instructionsLabel", "text"); }
    bool shown(const std::string& text) const
    {
        const auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
};

// A mouse that takes its time over each half of a mode switch (held here)
// is away without a device to hold: on its way to the bootloader, and
// restarting with its new firmware. A close asked for then is refused (the
// close box is not even offered: Start took it), remembered and said; the
// update goes on to its end, and the updater closes there.
TEST_F(ClosingTest, ACloseWhileTheMouseIsAwayIsDoneOnceTheUpdateHasEnded)
{
    enum class Moment { ToTheBootloader, Restarting };
    for (const Way way : {Way::Signal, Way::QuitAction, Way::CloseBox}) {
        for (const Moment moment : {Moment::ToTheBootloader, Moment::Restarting}) {
            SCOPED_TRACE(::testing::Message() << Name(way) << (moment == Moment::Restarting ? ", restarting" : ""));
            makeWorld();
            world->setNonDefaultSettings();
            const auto before = world->settings();
            if (moment == Moment::ToTheBootloader)
                world->mouse->holdArrival(true);
            startAndPress();
            delegate->mainWindow->makeKeyAndOrderFront();
            if (moment == Moment::Restarting) {
                ASSERT_TRUE(runUntilState(DFU_STATE_SEND_RADIO_IMAGE)) << history();
                world->mouse->holdArrival(true);
            }
            const DFU_STATE away =
                moment == Moment::ToTheBootloader ? DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER : DFU_STATE_WAIT_FOR_RESTART;
            ASSERT_TRUE(runUntil([&] {
                return dlg().view().state == away && !dlg().view().device && world->mouse->mode() == Mode::Away;
            })) << history();
            EXPECT_FALSE(dlg().AllowClose());
            askToClose(way);
            EXPECT_FALSE(terminated());
            if (way != Way::CloseBox) {
                EXPECT_TRUE(dlg().closeRemembered());
                EXPECT_NE(instruction().find("\n" + LoadText("IDS_CLOSE_AFTER_UPDATE")), std::string::npos)
                    << instruction();
                EXPECT_EQ(recorder->lines().back(), "note " + LoadText("IDS_CLOSE_AFTER_UPDATE"));
            }
            world->mouse->holdArrival(false);
            if (way == Way::CloseBox) {
                ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
                EXPECT_FALSE(terminated());
            } else {
                ASSERT_TRUE(runUntilTerminated()) << history();
                EXPECT_EQ(dlg().view().state, DFU_STATE_FINISHED) << history();
                EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 0);
            }
            EXPECT_TRUE(world->flashHolds({mainImage, radioImage}));
            EXPECT_EQ(world->settings(), before);
            TearDown();
            SetUp();
        }
    }
}

// A close asked for during the update waits for the mouse that the update
// unpaired: the window says that the updater closes once it has paired. It
// closes when the mouse has paired (the update done), or when the pairing
// lock's time has run out without it (saying how to pair later); a second
// request during that wait closes at once.
TEST_F(ClosingTest, ARememberedCloseWaitsForTheMouseToPair)
{
    enum class End { Paired, LockRanOut, AskedAgain };
    for (const End end : {End::Paired, End::LockRanOut, End::AskedAgain}) {
        SCOPED_TRACE(static_cast<int>(end));
        g_cmdLineParams.forcerepairing = true;  // the mouse is unpaired and pairs again
        if (end == End::Paired)
            options.pairAgainAfter = Millis(200);
        if (end == End::LockRanOut)
            settings.pairingSeconds = 1;  // 20 ms in this world
        makeWorld();
        startAndPress();
        delegate->mainWindow->makeKeyAndOrderFront();
        ASSERT_TRUE(runUntilState(DFU_STATE_SEND_MAIN_IMAGE)) << history();
        delegate->terminationSignal(SIGINT);
        ASSERT_TRUE(dlg().closeRemembered());
        const std::string waitText = LoadText("IDS_PAIR_TAMBER") + "\n" + LoadText("IDS_CLOSE_AFTER_PAIRING");
        switch (end) {
            case End::Paired:
                ASSERT_TRUE(runUntilTerminated()) << history();
                EXPECT_TRUE(shown(waitText)) << ::testing::PrintToString(texts());
                EXPECT_EQ(dlg().view().state, DFU_STATE_FINISHED) << history();
                EXPECT_TRUE(world->mousePaired());
                EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 0);
                break;
            case End::LockRanOut:
                ASSERT_TRUE(runUntilTerminated()) << history();
                EXPECT_TRUE(shown(waitText)) << ::testing::PrintToString(texts());
                EXPECT_NE(instruction().find(LoadText("IDS_CLOSE_PAIRING_RAN_OUT")), std::string::npos)
                    << instruction();
                EXPECT_FALSE(world->mousePaired());
                EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 2);
                break;
            case End::AskedAgain:
                ASSERT_TRUE(runUntil([&] { return dlg().AwaitingPairing() && dlg().RunAtRest(); })) << history();
                EXPECT_EQ(instruction(), waitText);
                EXPECT_FALSE(terminated());
                delegate->terminationSignal(SIGINT);
                EXPECT_TRUE(terminated());
                EXPECT_FALSE(world->mousePaired());
                EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 2);
                break;
        }
        EXPECT_TRUE(world->flashHolds({mainImage, radioImage}));
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace updater_test
