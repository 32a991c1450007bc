// The receiver library's events through a scripted library: recognition of
// the receiver and the paired mouse, the receiver's version rule, removals,
// the pairing lock, and the update states the library reports.
#include "CommandLine.h"
#include "ControllerFixture.h"

namespace updater_test {
namespace {

constexpr auto kReceiver = ScriptedReceiver::kReceiver;
constexpr auto kMouse = ScriptedReceiver::kMouse;

class ReceiverRoadTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        mouseVersions = {0x0105, 0x0023, 0x0104, 0x0019};  // the mouse is up to date
    }
    std::vector<std::string> calls() const { return receiver->calls(); }
    // The receiver's library starts with the receiver (and the mouse paired
    // behind it) present, or with none; the run goes until `end`. The
    // instruction's texts from the start, as the window showed them.
    std::vector<std::string> firstTexts(bool withReceiver, bool paired, const std::function<bool()>& end)
    {
        receiver = new ScriptedReceiver();
        if (withReceiver) {
            receiver->addReceiver(kReceiver);
            receiver->raiseDuringInitialize = {{kReceiver, DJ_EVENT_DEVICE_ARRIVAL}};
        }
        if (paired) {
            receiver->addChild(kMouse, kReceiver);
            receiver->raiseDuringInitialize.emplace_back(kMouse, DJ_EVENT_DEVICE_ARRIVAL);
        }
        start();
        EXPECT_TRUE(runUntil(end)) << history();
        return recorder->values("instructionsLabel", "text");
    }
    bool called(const std::string& call) const
    {
        auto c = calls();
        return std::find(c.begin(), c.end(), call) != c.end();
    }
};

TEST_F(ReceiverRoadTest, VersionRuleByKindOfReceiver)
{
    struct Case {
        const char* fw;
        std::uint16_t versionNumber;
        bool skip, force;
        bool known, secure, upToDate;
    };
    const Case cases[] = {
        {"RQR_039_004_00036", 0x3904, false, false, true, true, true},
        {"RQR_039_004_00035", 0x3904, false, false, true, true, false},  // signed firmware needs > 4.35
        {"RQR_039_004_00035", 0x0302, false, false, true, true, false},  // 0x0302 also takes signed firmware
        {"RQR_039_004_00035", 0x3903, false, false, true, false, true},  // others need > 3.34
        {"RQR_039_003_00034", 0x3903, false, false, true, false, false},
        {"RQR_039_003_00035", 0x3903, false, false, true, false, true},
        {"RQR_039_004_00035", 0x3904, true, false, true, true, true},      // skip
        {"RQR_039_004_00036", 0x3904, false, true, true, true, false},     // force
        {"RQR_039_004", 0x3904, false, false, false, false, false},        // two "_" only
        {"RQR_039_0x4_00036", 0x3904, false, false, false, false, false},  // not decimal
        {"RQR_039_004_", 0x3904, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fw << " " << std::hex << c.versionNumber);
        g_cmdLineParams.skipdongle = c.skip;
        g_cmdLineParams.force = c.force;
        start();
        receiver->addReceiver(kReceiver, c.fw, c.versionNumber);
        receiver->addChild(kMouse, kReceiver);
        dlg().view().receiverHandle = kReceiver;
        dlg().view().pairedMouseHandle = kMouse;
        dlg().SwitchToState(DFU_STATE_CHECK_RECEIVER);
        EXPECT_EQ(dlg().view().receiverVersionKnown, c.known);
        if (c.known) {
            EXPECT_EQ(dlg().view().secureReceiver, c.secure);
            EXPECT_EQ(dlg().view().receiverUpToDate, c.upToDate);
        }
        EXPECT_FALSE(dlg().view().repairMouse);  // the mouse is paired
        TearDown();
        SetUp();
    }
}

TEST(ReceiverVersionText, Parse)
{
    struct Case {
        const char* fw;
        bool ok;
        int a = 0, b = 0, c = 0;
    };
    for (const Case& c : {Case{"RQR_039_004_00036", true, 39, 4, 36}, Case{"X_1_2_3", true, 1, 2, 3},
                          Case{"RQR_039_004", false}, Case{"RQR039004", false}, Case{"A_1_2_3_4", false},
                          Case{"A__2_3", false}, Case{"UNK_000_000_00000", true, 0, 0, 0}}) {
        int a = -1, b = -1, d = -1;
        EXPECT_EQ(cReceiverDFU::parseFWVersion(c.fw, a, b, d), c.ok) << c.fw;
        if (c.ok) {
            EXPECT_EQ(std::make_tuple(a, b, d), std::make_tuple(c.a, c.b, c.c)) << c.fw;
        }
    }
}

TEST_F(ReceiverRoadTest, ReceiverAndPairedMouseLeadToTheDecision)
{
    start();
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_NE(history().find("9 0 8 15"), std::string::npos) << history();
    EXPECT_EQ(dlg().view().receiverHandle, kReceiver);
    EXPECT_EQ(dlg().view().pairedMouseHandle, kMouse);
    EXPECT_FALSE(called("open 256 30"));  // already paired: no pairing needed
}

TEST_F(ReceiverRoadTest, AReceiverWithoutItsMouseIsCheckedAfterTheWaitAndPaired)
{
    start();
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
    receiver->addReceiver(kReceiver);
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_ARRIVAL);
    ASSERT_TRUE(runUntilState(DFU_STATE_PAIR)) << history();
    EXPECT_TRUE(dlg().view().pairingLockOpen);
    EXPECT_FALSE(dlg().view().repairMouse);  // set by the check, cleared by the pairing
    EXPECT_TRUE(runUntil([&] { return called("open 256 30"); }));
    EXPECT_EQ(instruction(), LoadText("IDS_PAIR_TAMBER"));
    // The lock closes without the mouse: it opens again.
    receiver->raise(kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
    receiver->raise(kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockOpened);  // ignored
    ASSERT_TRUE(runUntil([&] { return calls().size() == 3; }));
    EXPECT_EQ(calls(), (std::vector<std::string>{"init", "open 256 30", "open 256 30"}));
    // The mouse pairs; the lock closing now finishes.
    receiver->addChild(kMouse, kReceiver);
    receiver->raise(kMouse, DJ_EVENT_DEVICE_ARRIVAL, kReceiver);
    ASSERT_TRUE(runUntil([&] { return dlg().view().pairedMouseHandle == kMouse; }));
    receiver->raise(0x999, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);  // another receiver's lock
    receiver->raise(kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
}

// -skipmouse and -skipdongle leave a device as it is: the end calls "up to
// date" only what the devices said they are, and names a device left older
// than this update's with the firmware it runs.
TEST_F(ReceiverRoadTest, ASkippedDeviceIsNamedWithItsFirmwareNeverCalledUpToDate)
{
    struct Case {
        const char* name;
        bool skipMouse, skipDongle;
        bool mouseOutdated;
        const char* receiverFw;
        std::vector<std::string> words;  // the end's lines
    };
    const std::string mouseLeft = "1.5.22, radio build 24", receiverLeft = "RQR_039_004_00035";
    const auto left = [](const char* key, const std::string& version) {
        std::string line = LoadText(key);
        return line.replace(line.find("%%VERSION%%"), 11, version);
    };
    const Case cases[] = {
        {"-skipdongle, receiver outdated",
         false,
         true,
         false,
         "RQR_039_004_00035",
         {LoadText("IDS_MOUSE_UP_TO_DATE"), left("IDS_RECEIVER_LEFT_AS_IT_WAS", receiverLeft)}},
        {"-skipmouse, mouse outdated",
         true,
         false,
         true,
         "RQR_039_004_00036",
         {LoadText("IDS_RECEIVER_UP_TO_DATE"), left("IDS_MOUSE_LEFT_AS_IT_WAS", mouseLeft)}},
        {"both, both outdated",
         true,
         true,
         true,
         "RQR_039_004_00035",
         {left("IDS_MOUSE_LEFT_AS_IT_WAS", mouseLeft), left("IDS_RECEIVER_LEFT_AS_IT_WAS", receiverLeft)}},
        {"both, both current", true, true, false, "RQR_039_004_00036", {LoadText("IDS_UP_TO_DATE")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_cmdLineParams.skipmouse = c.skipMouse;
        g_cmdLineParams.skipdongle = c.skipDongle;
        if (c.mouseOutdated)
            mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};
        start();
        ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
        receiverArrives(c.receiverFw);
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        EXPECT_EQ(history().find("17"), std::string::npos) << history();  // nothing was updated
        std::string words;
        for (const auto& line : c.words)
            words += (words.empty() ? "" : "\n") + line;
        EXPECT_EQ(instruction(), words);
        TearDown();
        SetUp();
    }
}

TEST_F(ReceiverRoadTest, AChildThatIsNotTheMouseForgetsTheReceiver)
{
    start();
    receiver->addReceiver(kReceiver);
    receiver->addChild(kMouse, kReceiver, "Keyboard K100");
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_ARRIVAL);
    receiver->raise(kMouse, DJ_EVENT_DEVICE_ARRIVAL, kReceiver);
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverHandle == 0 && dlg().view().stateHistory.size() >= 2; }));
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_FALSE(dlg().view().timerReceiverWait);  // the wait timer was stopped
    EXPECT_FALSE(entered(DFU_STATE_CHECK_RECEIVER));
    EXPECT_EQ(dlg().view().pairedMouseHandle, 0u);
}

TEST_F(ReceiverRoadTest, AReceiverInItsBootloaderCountsAsKnownAndOutdated)
{
    start();
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
    receiver->addReceiver(kReceiver, "BL_003_002_00009", 0x0302, 0x5D07, 4);
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_ARRIVAL);
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    EXPECT_NE(history().find("10 0 3"), std::string::npos) << history();
    EXPECT_TRUE(dlg().view().receiverVersionKnown);
    EXPECT_FALSE(dlg().view().receiverUpToDate);
}

TEST_F(ReceiverRoadTest, RemovalsForgetTheHandleAndLookAgainLater)
{
    settings.receiverWaitMs = 5000;
    settings.receiverGoneMs = 5000;
    start();
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED));
    // The paired mouse leaving only forgets its handle.
    receiver->raise(kMouse, DJ_EVENT_DEVICE_REMOVAL);
    ASSERT_TRUE(runUntil([&] { return dlg().view().pairedMouseHandle == 0; }));
    EXPECT_EQ(dlg().view().receiverHandle, kReceiver);
    // The receiver leaving: decide again.
    const auto before = dlg().view().stateHistory.size();
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
    ASSERT_TRUE(runUntil([&] { return dlg().view().stateHistory.size() > before; }));
    EXPECT_EQ(dlg().view().state, DFU_STATE_DECIDE);
    EXPECT_EQ(dlg().view().receiverHandle, 0u);
    EXPECT_FALSE(dlg().view().receiverVersionKnown);
    // In state 0 a removal starts the wait for the receiver's return; the timer checks it.
    receiver->addReceiver(0x300);
    receiver->raise(0x300, DJ_EVENT_DEVICE_ARRIVAL);
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverHandle == 0x300; }));
    receiver->raise(0x300, DJ_EVENT_DEVICE_REMOVAL);
    ASSERT_TRUE(runUntil([&] { return dlg().view().timerReceiverGone != nullptr; }));
    EXPECT_FALSE(dlg().view().receiverVersionKnown);
}

TEST_F(ReceiverRoadTest, EventsRaisedWhileTheLibraryStartsAreHandledInOrderAfterStartUp)
{
    receiver = new ScriptedReceiver();
    receiver->addReceiver(kReceiver);
    receiver->addChild(kMouse, kReceiver);
    receiver->raiseDuringInitialize = {{kReceiver, DJ_EVENT_DEVICE_ARRIVAL}, {kMouse, DJ_EVENT_DEVICE_ARRIVAL}};
    start();
    // OnInitDialog has returned; nothing of the receiver is known yet.
    EXPECT_EQ(dlg().view().receiverHandle, 0u);
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverVersionKnown; })) << history();
    EXPECT_EQ(dlg().view().pairedMouseHandle, kMouse);
    EXPECT_TRUE(entered(DFU_STATE_CHECK_RECEIVER));
}

// Until the devices present at the start have been heard of (the library's
// first enumeration with the receiver's paired devices, the mouse read), the
// window looks for them: it never says that none was found while they are
// there.
TEST_F(ReceiverRoadTest, TheFirstTextLooksForTheDevicesWithTheReceiverAndItsMouse)
{
    const auto texts = firstTexts(true, true, [&] { return dlg().view().state == DFU_STATE_FINISHED; });
    EXPECT_EQ(texts, (std::vector<std::string>{LoadText("IDS_CHECK_FW_VERSION"), LoadText("IDS_LOOKING_FOR_DEVICES"),
                                               LoadText("IDS_UP_TO_DATE")}));
}

TEST_F(ReceiverRoadTest, TheFirstTextLooksForTheDevicesWithTheReceiverAlone)
{
    // The receiver is waited for its paired devices, then checked alone: the pairing.
    const auto texts = firstTexts(true, false, [&] { return dlg().view().state == DFU_STATE_PAIR; });
    EXPECT_EQ(texts, (std::vector<std::string>{LoadText("IDS_CHECK_FW_VERSION"), LoadText("IDS_LOOKING_FOR_DEVICES"),
                                               LoadText("IDS_PAIR_TAMBER")}));
}

TEST_F(ReceiverRoadTest, TheFirstTextSaysNoDeviceOnceTheEnumerationFoundNoReceiver)
{
    const auto texts = firstTexts(false, false, [&] {
        return dlg().view().mouseVersionKnown && instruction() == LoadText("IDS_NO_DEVICE_FOUND");
    });
    EXPECT_EQ(texts, (std::vector<std::string>{LoadText("IDS_CHECK_FW_VERSION"), LoadText("IDS_LOOKING_FOR_DEVICES"),
                                               LoadText("IDS_NO_DEVICE_FOUND")}));
}

TEST_F(ReceiverRoadTest, EnumerationCompleteMakesTheWindowClosable)
{
    receiver = new ScriptedReceiver();
    receiver->completeEnumeration = false;  // raised below
    start();
    EXPECT_FALSE(delegate->mainWindow->styleMask() & NSWindowStyleMaskClosable);
    receiver->raise(0, DJ_EVENT_ENUMERATION_COMPLETE);
    ASSERT_TRUE(runUntil([&] { return (delegate->mainWindow->styleMask() & NSWindowStyleMaskClosable) != 0; }));
}

TEST_F(ReceiverRoadTest, UpdateEventsBecomeStates)
{
    start();
    ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
    dlg().view().receiverHandle = kReceiver;
    dlg().view().receiverUpdateRunning = true;  // as after the library accepted our update
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_INITIATED);
    ASSERT_TRUE(runUntilState(DFU_STATE_RECEIVER_UPDATE_RUNNING));
    for (int percent = 1; percent <= 3; ++percent)
        receiver->raise(kReceiver, DJ_EVENT_DFU_PROGRESS, percent);
    ASSERT_TRUE(runUntil([&] { return delegate->progressBar->doubleValue() == 3; }));
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_DFU_PROGRESS"));
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, 5);  // other states are ignored
    receiver->raise(kReceiver, DJ_EVENT_DFU_STATUS_CHANGED, DJ_DFU_SUCCEEDED);
    ASSERT_TRUE(runUntilState(DFU_STATE_RECEIVER_UPDATED));
    EXPECT_TRUE(dlg().view().receiverUpdated);
    EXPECT_TRUE(dlg().view().receiverUpToDate);
    EXPECT_FALSE(dlg().view().force);
}

TEST_F(ReceiverRoadTest, ReceiverNewsDuringTheMouseUpdateNeverSkipsTheRestore)
{
    mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 150, 8);
    start();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    delegate->startButton->performClick();
    ASSERT_TRUE(
        runUntil([&] { return dlg().view().state == DFU_STATE_SEND_MAIN_IMAGE && dlg().view().bytesSent > 0; }));
    // The receiver goes and comes back while the mouse is flashed.
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_ARRIVAL);
    receiver->raise(kMouse, DJ_EVENT_DEVICE_ARRIVAL, kReceiver);
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    // The transfer went on; after the restore the receiver was checked again.
    EXPECT_NE(history().find("4 5 6 7 17 9 0 8 15"), std::string::npos) << history();
    EXPECT_EQ(dlg().view().mouseAttempts, 0u);
    EXPECT_EQ(mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, radioImage}));
}

// The receiver, judged up to date, leaves while the mouse is flashed and
// comes back in its bootloader: it needs its firmware (what state 10 makes of
// it), so after the restore it is updated from there, never asked to pair
// the mouse from its bootloader.
TEST_F(ReceiverRoadTest, AReceiverBackInItsBootloaderDuringTheMouseUpdateIsUpdatedAfterIt)
{
    constexpr std::uint64_t kBootloader = 0x180;
    mouseVersions = {0x0105, 0x0022, 0x0104, 0x0018};
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 150, 8);
    WriteReceiverImages(bundle);
    start();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    EXPECT_TRUE(dlg().view().receiverUpToDate);
    delegate->startButton->performClick();
    ASSERT_TRUE(
        runUntil([&] { return dlg().view().state == DFU_STATE_SEND_MAIN_IMAGE && dlg().view().bytesSent > 0; }));
    receiver->raise(kMouse, DJ_EVENT_DEVICE_REMOVAL);
    receiver->raise(kReceiver, DJ_EVENT_DEVICE_REMOVAL);
    receiver->remove(kMouse);
    receiver->remove(kReceiver);
    receiver->addReceiver(kBootloader, "BL_003_002_00009", 0x0302, 0x5D07, 4);
    receiver->raise(kBootloader, DJ_EVENT_DEVICE_ARRIVAL);
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverUpdateRunning || entered(DFU_STATE_PAIR); })) << history();
    EXPECT_NE(history().find("4 5 6 7 17 12"), std::string::npos) << history();
    EXPECT_FALSE(entered(DFU_STATE_PAIR)) << history();
    EXPECT_EQ(mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, radioImage}));
    const auto c = calls();
    EXPECT_NE(std::find_if(c.begin(), c.end(), [](const std::string& call) { return call.rfind("dfu 384 ", 0) == 0; }),
              c.end())
        << ::testing::PrintToString(c);
    for (const auto& call : c)
        EXPECT_NE(call.rfind("open", 0), 0u) << call;
}

TEST_F(ReceiverRoadTest, NothingRunsAfterTheControllerIsGone)
{
    receiver = new ScriptedReceiver();
    receiver->completeEnumeration = false;  // raised below
    start();
    dlg().SwitchToStateAsync(DFU_STATE_FINISHED);
    dlg().SetTimer(dlg().view().timerRetry, 1);
    receiver->raise(0, DJ_EVENT_ENUMERATION_COMPLETE);
    auto deinitialized = receiver->deinitialized;
    delegate->dfu.reset();
    EXPECT_TRUE(*deinitialized);
    ASSERT_TRUE(runUntilPostedHandled());  // the queued block finds the controller gone
    EXPECT_FALSE(delegate->mainWindow->styleMask() & NSWindowStyleMaskClosable);
}

}  // namespace
}  // namespace updater_test
