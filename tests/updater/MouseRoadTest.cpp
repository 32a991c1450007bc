// The mouse road through the controller and the real device objects: the
// version rule on what the mouse reports, the whole mouse update, and the
// mouse leaving and coming back at awkward moments.
#include "ControllerFixture.h"
#include "DeviceFixture.h"
#include "Feature0000Root.h"
#include "CommandLine.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace updater_test {
namespace {

TEST(MouseVersionRule, Table)
{
    struct Case {
        const char* text;
        unsigned short build6;
        bool parsed;
        bool current;
    };
    const Case cases[] = {
        {"1.5.23", 25, true, true},    {"1.5.22", 25, true, false},  {"1.5.23", 24, true, false},
        {"1.6.0", 25, true, true},     {"2.0.0", 25, true, true},  // a later major version is newer whatever its minor
        {"0.9.99", 99, true, false},   {"1.5.9923", 25, true, true},  // a 4-character build "99nn" is nn
        {"1.5.9922", 25, true, false}, {"1.5.992", 25, true, true},   // 3 characters: the whole number
        {"1.5", 25, false, false},     {"15", 25, false, false},
    };
    for (const auto& c : cases) {
        unsigned major = 0, minor = 0, build = 0;
        const bool parsed = CQ620DFUDlg::ParseMouseVersion(c.text, major, minor, build);
        EXPECT_EQ(parsed, c.parsed) << c.text;
        if (parsed) {
            EXPECT_EQ(CQ620DFUDlg::MouseFirmwareCurrent(major, minor, build, c.build6), c.current) << c.text;
        }
    }
}

// The rule applied to what the simulated mouse reports, with the options.
TEST_F(ControllerTest, VersionRuleOnTheMouseWithSkipAndForce)
{
    struct Case {
        std::uint16_t version, build, radioBuild;
        bool skip, force;
        bool upToDate;
    };
    const Case cases[] = {
        {0x0105, 0x0023, 0x0019, false, false, true},  {0x0105, 0x0022, 0x0019, false, false, false},
        {0x0105, 0x0023, 0x0018, false, false, false}, {0x0200, 0x0000, 0x0019, false, false, true},
        {0x0105, 0x0022, 0x0018, true, false, true},   {0x0105, 0x0023, 0x0019, false, true, false},
        {0x0105, 0x0022, 0x0019, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.version << "/" << c.build << "/" << c.radioBuild << " skip "
                                          << c.skip << " force " << c.force);
        g_cmdLineParams.skipmouse = c.skip;
        g_cmdLineParams.force = c.force;
        mouseVersions = {c.version, c.build, 0x0104, c.radioBuild};
        start();
        ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
        EXPECT_EQ(dlg().view().mouseUpToDate, c.upToDate);
        TearDown();
        SetUp();
    }
}

TEST_F(ControllerTest, NormalMouseUpdateKeepsTheSettings)
{
    start();
    receiver->addReceiver(ScriptedReceiver::kReceiver);
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
    EXPECT_FALSE(dlg().view().mouseUpToDate);
    setUsersSettings();

    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    EXPECT_FALSE(delegate->startButton->isHidden());
    EXPECT_EQ(instruction(), LoadText("IDS_DFU_PUSH_START"));
    ASSERT_TRUE(delegate->startButton->performClick());

    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_NE(history().find("3 17 2 4 5 6 7 17 8 15"), std::string::npos) << history();
    // Flash: exactly the two images; the mouse reports their versions.
    EXPECT_EQ(mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, radioImage}));
    EXPECT_EQ(MouseVersion(*mouse), "1.5.23");
    // Settings back after the new firmware reset them.
    expectUsersSettings();
    // The bar ran over the whole range and ended full.
    const auto values = recorder->values("progressBar", "value");
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), std::to_string(dlg().view().totalBytes));
    EXPECT_EQ(recorder->values("progressBar", "range").back(), "0.." + std::to_string(dlg().view().totalBytes));
    EXPECT_EQ(dlg().view().totalBytes, 4096 + mainImage.size() + radioImage.size());
    // Finished: closable, Close shown, closing allowed.
    EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
    EXPECT_FALSE(delegate->closeButton->isHidden());
    EXPECT_TRUE(delegate->mainWindow->styleMask() & NSWindowStyleMaskClosable);
    EXPECT_TRUE(dlg().AllowClose());
    EXPECT_EQ(dlg().view().mouseAttempts, 0u);
    // The copy in the user defaults went back onto the mouse: it is gone.
    EXPECT_FALSE(SettingsBackup::SavedCopyStored());
    ASSERT_TRUE(delegate->closeButton->performClick());
    EXPECT_TRUE(NSApplication::sharedApplication().isTerminated());
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 0);
    EXPECT_FALSE(SettingsBackup::SavedCopyStored());
}

TEST_F(ControllerTest, BootloaderLostMidTransferThenApplicationFirmwareStartsAgain)
{
    startLongTransfer();
    // The mouse restarts into its application firmware in the middle.
    mouse->restart();
    ASSERT_TRUE(runUntilState(DFU_STATE_DEVICE_LOST));
    EXPECT_EQ(instruction(), LoadText("IDS_NO_DEVICE_FOUND"));
    EXPECT_FALSE(dlg().AllowClose() && dlg().view().device);
    // It comes back running its old firmware: back up (the first copy stays) and enter the bootloader again.
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_NE(history().find("4 1 2 4 5 6 7 17 8 15"), std::string::npos) << history();
    EXPECT_EQ(mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, radioImage}));
    EXPECT_EQ(mouse->bootloaderControl->entries(), 2u);
}

// The first look ends with the receiver found before the mouse behind it
// (its wait for the mouse running as the first enumeration is answered).
// Later, mid-transfer, the receiver is announced again without its mouse
// (the wait runs again) and the bootloader is lost: the devices were found
// long ago, so the window says that none is found, not that it looks for them.
TEST_F(ControllerTest, TheDeviceLostStateSaysNoneIsFoundAfterTheFirstLook)
{
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 200, 3);
    receiver = new ScriptedReceiver;
    receiver->addReceiver(ScriptedReceiver::kReceiver, "RQR_039_004_00036", 0x3904);
    receiver->raiseDuringInitialize = {{ScriptedReceiver::kReceiver, DJ_EVENT_DEVICE_ARRIVAL}};
    start();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    EXPECT_NE(history().find("9 0 3"), std::string::npos) << history();  // checked alone after the wait
    delegate->startButton->performClick();
    ASSERT_TRUE(runUntil([&] {
        return dlg().view().state == DFU_STATE_SEND_MAIN_IMAGE && dlg().view().bytesSent > 160;
    })) << history();
    receiver->raise(ScriptedReceiver::kReceiver, DJ_EVENT_DEVICE_REMOVAL);
    receiver->raise(ScriptedReceiver::kReceiver, DJ_EVENT_DEVICE_ARRIVAL);
    ASSERT_TRUE(runUntil([&] { return dlg().view().timerReceiverWait != nullptr; })) << history();
    mouse->restart();  // the bootloader leaves
    ASSERT_TRUE(runUntilState(DFU_STATE_DEVICE_LOST)) << history();
    EXPECT_EQ(instruction(), LoadText("IDS_NO_DEVICE_FOUND"));
}

// The mouse restarted with its new firmware and stays away longer than the
// mouse-gone period: the run asks for it (device lost) and may close there;
// back with its new firmware, its settings are restored and the run ends.
TEST_F(ControllerTest, AFlashedMouseThatStaysAwayIsAskedForAndRestoredWhenBack)
{
    settings.mouseGoneMs = 100;
    start();
    mouse->profiles->fillPattern(6);
    const Bytes profiles = mouse->profiles->memory();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    delegate->startButton->performClick();
    ASSERT_TRUE(runUntilState(DFU_STATE_SEND_RADIO_IMAGE)) << history();
    mouse->holdArrival(true);
    ASSERT_TRUE(runUntilState(DFU_STATE_DEVICE_LOST)) << history();
    EXPECT_NE(history().find("5 6 1"), std::string::npos) << history();
    EXPECT_EQ(instruction(), LoadText("IDS_NO_DEVICE_FOUND"));
    ASSERT_TRUE(runUntil([&] { return dlg().RunRests(); })) << history();
    EXPECT_TRUE(dlg().AllowClose());
    mouse->holdArrival(false);
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_NE(history().find("6 1 7 17"), std::string::npos) << history();
    EXPECT_EQ(mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, radioImage}));
    EXPECT_EQ(mouse->profiles->memory(), profiles);
    EXPECT_EQ(mouse->bootloaderControl->entries(), 1u);
}

// A retry asked for just before the bootloader left (its deferred change
// still waiting) does not take the controller out of the device-lost state:
// the mouse's return decides what comes next.
TEST_F(ControllerTest, ARetryAskedForBeforeTheBootloaderLeftIsDropped)
{
    startLongTransfer();
    dlg().RetryDfu();
    // The removal is handled before the retry's change (after the answer to
    // the packet under way, when there is one).
    dlg().onDeviceRemoval(dlg().view().device);
    ASSERT_TRUE(runUntilState(DFU_STATE_DEVICE_LOST)) << history();
    ASSERT_TRUE(runUntilPostedHandled()) << history();  // the retry's change was dropped
    EXPECT_EQ(dlg().view().state, DFU_STATE_DEVICE_LOST) << history();
    mouse->restart();  // it comes back running its old firmware
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_NE(history().find("4 1 2 4 5 6 7 17 8 15"), std::string::npos) << history();
}

// The mouse-gone period passes while the mouse is on its way to its
// bootloader (it leaves later than the period) or back to its new firmware:
// a mouse that took the request answers nothing meanwhile, so it is never
// asked again, and the update completes with one entry and one restart. One
// that refused the request still answers as before and is asked again.
// The period is short while the mouse is on its way; the mouse leaves for its
// bootloader only once the controller has looked at it after the period (an
// event, not a race with a delay), and from then on the period is the wait
// for the bootloader's arrival, which a loaded machine may take long over.
TEST_F(ControllerTest, TheMouseIsAskedAgainOnlyWhenItStillAnswersAsBefore)
{
    struct Case {
        const char* name;
        bool refuseOnce;
        std::size_t entryRequests;
    };
    for (const Case c : {Case{"leaves later than the period", false, 1}, Case{"refused once", true, 2}}) {
        SCOPED_TRACE(c.name);
        // The mouse on its way answers nothing: each look at it waits for
        // the library's short reply time of the device tests.
        devio::Device::set_default_settings(devio_test::fastSettings());
        settings.mouseGoneMs = 40;
        tuneMouse = [](sim::SimMouse::Options& o) { o.leaveDelay = std::chrono::milliseconds(250); };
        start();
        if (c.refuseOnce)
            mouse->applicationModel->addFault(
                sim::Fault::hpp20Error(sim::Hpp20Error::Busy).on(devio::IFeature00c2DFUControl::FeatureId, 1));
        receiverArrives();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        mouse->holdLeave(true);
        const auto pings = [&] { return mouse->applicationModel->requestCount(devio::IFeature0000Root::FeatureId, 1); };
        const std::size_t pingsBefore = pings();
        delegate->startButton->performClick();
        // The entry was taken, and the period passed while the mouse was on
        // its way: the controller pinged it (a refused entry was preceded by
        // one ping that the mouse answered).
        const std::size_t answeredPings = c.refuseOnce ? 1 : 0;
        ASSERT_TRUE(runUntil(
            [&] { return mouse->bootloaderControl->entries() == 1 && pings() > pingsBefore + answeredPings; }, 60))
            << history();
        dlg().view().settings.mouseGoneMs = 5000;
        mouse->holdLeave(false);
        ASSERT_TRUE(runUntilState(DFU_STATE_SEND_MAIN_IMAGE, 60)) << history();
        // Back to the short period for the restart.
        dlg().view().settings.mouseGoneMs = 40;
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 60)) << history();
        // A loaded machine may bring the new firmware back only after the
        // short period has passed once the bootloader left: the mouse is
        // then lost (1) until it arrives, which is no second restart.
        const std::string path = history();
        EXPECT_TRUE(path.find("3 17 2 4 5 6 7 17 8 15") != std::string::npos ||
                    path.find("3 17 2 4 5 6 1 7 17 8 15") != std::string::npos)
            << path;
        EXPECT_EQ(mouse->applicationModel->requestCount(devio::IFeature00c2DFUControl::FeatureId, 1), c.entryRequests);
        EXPECT_EQ(mouse->bootloaderControl->entries(), 1u);
        EXPECT_EQ(mouse->flash->restarts(), 1u);
        EXPECT_EQ(mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, radioImage}));
        TearDown();
        SetUp();
    }
}

TEST_F(ControllerTest, TheBootloaderNeverAppears)
{
    settings.mouseGoneMs = 50;
    start();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    mouse->setBootloaderNeverAppears(true);
    delegate->startButton->performClick();
    expectBackToNoDevice();
}

TEST_F(ControllerTest, AMouseFoundInItsBootloaderIsUpdatedFromThere)
{
    start();
    mouse->enterBootloader();
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseInBootloader && dlg().view().state == DFU_STATE_DECIDE; }));
    EXPECT_TRUE(dlg().view().repairMouse);
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    delegate->startButton->performClick();
    // The mouse was to be paired again, so it was unpaired first: the lock
    // opens after the update, and the mouse pairs.
    ASSERT_TRUE(runUntil([&] { return dlg().view().state == DFU_STATE_PAIR && dlg().view().pairingLockOpen; }))
        << history();
    receiver->raise(ScriptedReceiver::kMouse, DJ_EVENT_DEVICE_ARRIVAL, ScriptedReceiver::kReceiver);
    receiver->raise(ScriptedReceiver::kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    // No backup and no bootloader entry: straight to the transfer.
    EXPECT_NE(history().find("3 17 4 5 6 7 17 8"), std::string::npos) << history();
    EXPECT_EQ(mouse->bootloaderControl->entries(), 0u);
    EXPECT_FALSE(dlg().view().mouseInBootloader);
    auto calls = receiver->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "unpair 512"), calls.end());
}

// A mouse in its bootloader is never up to date, whatever was judged before:
// the mouse judged up to date (the run finished) that comes back in its
// bootloader is offered its update, never told it is up to date.
TEST_F(ControllerTest, AMouseBackInItsBootloaderAfterItWasJudgedUpToDateIsNotUpToDate)
{
    startWithMouse(true);
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    mouse->enterBootloader();
    ASSERT_TRUE(runUntil([&] {
        return dlg().view().mouseInBootloader && dlg().view().device && !dlg().switchesPending() &&
               (dlg().view().state == DFU_STATE_ASK_TO_START || dlg().view().state == DFU_STATE_FINISHED);
    })) << history();
    EXPECT_EQ(dlg().view().state, DFU_STATE_ASK_TO_START) << history();
    EXPECT_FALSE(dlg().view().mouseUpToDate);
    EXPECT_EQ(instruction(), LoadText("IDS_DFU_PUSH_START"));
}

}  // namespace
}  // namespace updater_test
