// The application end to end over the simulated world: the whole update, the
// mouse lost and back in the middle of the transfer, faults of the transfer
// that are recovered from and those that end in the error state, the
// receiver gone during the mouse's update, the settings kept or not, the
// receiver library's answers to the receiver update, pairing again, and
// devices this user may not open.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <regex>
#include <sstream>

#include "CommandLine.h"
#include "MacOS/MacOSDevice.h"
#include "ProductIds.h"
#include "WorldFixture.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace updater_test {
namespace {

using Mode = sim::SimMouse::Mode;
using sim::Millis;

// The error's words when the receiver's bootloader refused the whole image
// of these files (no signature: a receiver that takes unsigned firmware).
std::string ImageRefusedText(const std::string& hex, const std::string& signature = "")
{
    std::string text = LoadText("IDS_RECEIVER_IMAGE_REFUSED");
    text.replace(text.find("%%FILES%%"), 9,
                 signature.empty() ? hex : hex + " " + LoadText("IDS_AND_ITS_SIGNATURE") + " " + signature);
    return text;
}

class EndToEnd : public WorldTest {
protected:
    void makeWorld() { world = std::make_unique<sim::UpdaterWorld>(options); }
    bool flashed() const { return world->flashHolds({mainImage, radioImage}); }
    // The history from the first states `from` on ("" when they never came).
    std::string historyFrom(const std::string& from) const
    {
        const std::string h = " " + history() + " ";
        const auto at = h.find(" " + from + " ");
        return at == std::string::npos ? std::string() : h.substr(at + 1, h.size() - at - 2);
    }
    // How long the device objects made for a silence wait for a reply: the
    // device object's timeout and the hardware layer's are both set, as the
    // longer of the two applies. A reply that the mouse sends comes well
    // within it on a loaded machine (the slowest seen under either sanitizer
    // on 2 loaded cores took under 300 ms), so the requests these objects
    // make before the silence are answered in time.
    static constexpr int kSilenceMs = 1000;
    // The device objects made from now on give a silent mouse up after one
    // such wait (no retry: it would wait again, longer).
    static void quickToSilence()
    {
        auto quick = deviceSettings();
        quick.commandTimeoutMs = kSilenceMs;
        quick.raisedCommandTimeoutMs = kSilenceMs;
        quick.retryCount = 0;
        devio::Device::set_default_settings(quick);
        devio::MacOSDevice::setDefaultCommandTimeoutMs(kSilenceMs);
    }
    // ... wait as long as in any other run (kReplyMs).
    static void patientWithReplies()
    {
        devio::Device::set_default_settings(deviceSettings());
        devio::MacOSDevice::setDefaultCommandTimeoutMs(kReplyMs);
    }
    // A first run over the mouse's settings of its own (`before`), in which
    // the mouse goes silent to `function` of `feature` after `passed` such
    // requests (in the restore, after the flash), ends in its error state.
    // Only the device objects made after the flash (the mouse back with its
    // new firmware) are quick to give it up; those made before, the
    // bootloader's among them (they exist once the bootloader answers its
    // first request), wait as long as in any run. `tune` changes the mouse
    // first.
    void runCutShortBySilence(int feature, int function, int passed, sim::UpdaterWorld::MouseSettings& before,
                              const std::function<void()>& tune = {})
    {
        makeWorld();
        world->setNonDefaultSettings();
        if (tune)
            tune();
        before = world->settings();
        world->mouse->applicationModel->addFault(sim::Fault::drop().on(feature, function).skipping(passed).always());
        world->mouse->bootloaderModel->addFault(sim::Fault::call([](const sim::Request&) { quickToSilence(); }));
        startAndPress();
        ASSERT_TRUE(runUntilState(DFU_STATE_ERROR, 20)) << history();
        patientWithReplies();
    }
    static bool endsWith(const std::string& text, const std::string& tail)
    {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
    // The history ends with `tail`.
    bool endsWith(const std::string& tail) const { return endsWith(history(), tail); }
};

TEST_F(EndToEnd, TheWholeUpdateOfAnOutdatedMouse)
{
    makeWorld();
    world->setNonDefaultSettings();
    const auto before = world->settings();
    start();
    // The receiver library announced the receiver and the mouse while it
    // started; the controller hears of them only after its start-up.
    EXPECT_EQ(dlg().view().receiverHandle, 0u);
    EXPECT_EQ(dlg().view().pairedMouseHandle, 0u);
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    EXPECT_NE(dlg().view().receiverHandle, 0u);
    EXPECT_NE(dlg().view().pairedMouseHandle, 0u);
    EXPECT_TRUE(dlg().view().receiverUpToDate);
    EXPECT_TRUE(dlg().view().secureReceiver);
    EXPECT_FALSE(dlg().view().repairMouse);
    ASSERT_TRUE(delegate->startButton->performClick());

    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_EQ(history(), "0 9 0 3 17 2 4 5 6 7 17 8 15");
    EXPECT_TRUE(flashed());
    EXPECT_EQ(MouseVersion(*world->mouse), "1.5.23");
    EXPECT_EQ(world->settings(), before);
    EXPECT_TRUE(world->mousePaired());
    EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
    EXPECT_EQ(dlg().view().mouseAttempts, 0u);
    ASSERT_TRUE(delegate->closeButton->performClick());
    EXPECT_TRUE(NSApplication::sharedApplication().isTerminated());
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 0);
    EXPECT_FALSE(KeptCopy());
}

TEST_F(EndToEnd, TheMouseUnpluggedInTheMiddleOfTheTransferIsUpdatedWhenItComesBack)
{
    makeWorld();
    world->unplugMouseMidTransfer(20);
    startAndPress();
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_EQ(world->mouse->losses(), 1u);
    // Lost in the transfer, the bootloader back: the transfer again from its start.
    EXPECT_EQ(historyFrom("1"), "1 4 5 6 7 17 8 15") << history();
    EXPECT_TRUE(flashed());
}

// Decided by events: the mouse is asked to enter its bootloader again only
// while it answers as before, and the packet timer waits as long as it does
// by default, so a loaded machine changes nothing.
TEST_F(EndToEnd, TheApplicationFirmwareBackInsteadOfTheBootloaderEntersItAgain)
{
    settings.packetMs = 10000;
    makeWorld();
    world->setNonDefaultSettings();
    const auto before = world->settings();
    world->unplugMouseMidTransfer(20, false);
    startAndPress();
    ASSERT_TRUE(runUntilState(DFU_STATE_DEVICE_LOST, 30)) << history();
    EXPECT_EQ(instruction(), LoadText("IDS_NO_DEVICE_FOUND"));
    world->mouse->restart();  // plugged in again, running its old firmware
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 30)) << history();
    EXPECT_EQ(historyFrom("1"), "1 2 4 5 6 7 17 8 15") << history();
    EXPECT_EQ(world->mouse->bootloaderControl->entries(), 2u);
    EXPECT_TRUE(flashed());
    EXPECT_EQ(world->settings(), before);  // the first backup was kept
}

TEST_F(EndToEnd, TransferFaultsThatTheUpdateGetsOver)
{
    struct Case {
        const char* name;
        std::function<void(sim::UpdaterWorld&)> fault;
        int failmouse;
        unsigned attempts;
        bool inRadioImage = false;  // the injected failure's point; else 5 % of the bytes, in the main image
    };
    const Case cases[] = {
        {"busy", [](sim::UpdaterWorld& w) { w.mouse->flash->busyAt(3); }, 0, 0},
        {"reply lost", [](sim::UpdaterWorld& w) { w.mouse->flash->loseReplyAt(7); }, 0, 0},
        {"error status", [](sim::UpdaterWorld& w) { w.mouse->flash->errorAt(5, 0x20); }, 0, 1},
        {"-failmouse=1", nullptr, 1, 1},
        // In the radio image: the attempt again sends the main image, which
        // the flash then holds twice; the mouse runs the last of each kind.
        {"-failmouse=1 in the radio image", nullptr, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_cmdLineParams.failmouse = c.failmouse;
        // The point is a share of the bytes an attempt sends: the whole packets of both images.
        const std::size_t all = mainImage.size() / 16 * 16 + radioImage.size() / 16 * 16;
        const int percent = c.inRadioImage ? int((mainImage.size() + radioImage.size() / 2) * 100 / all) : 5;
        if (c.inRadioImage) {
            ASSERT_GT(percent * all / 100, mainImage.size());
        }
        settings.random = [percent] { return 100 + percent; };
        makeWorld();
        if (c.fault)
            c.fault(*world);
        startAndPress();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        EXPECT_TRUE(world->mouseRuns({mainImage, radioImage}));
        if (!c.inRadioImage)
            EXPECT_TRUE(flashed());
        else
            EXPECT_EQ(world->mouse->flash->completedImages(), (std::vector<Bytes>{mainImage, mainImage, radioImage}));
        EXPECT_EQ(dlg().view().mouseAttempts, c.attempts);
        EXPECT_EQ(dlg().view().settings.commandLine.failmouse, 0);
        TearDown();
        SetUp();
    }
}

TEST_F(EndToEnd, TransfersThatNeverSucceedEndInTheErrorStateAndTheCountdown)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        unsigned attempts = 5;
        const char* fileFault = nullptr;  // the image is named with this reason (none: the restart advice)
    };
    const Case cases[] = {
        {"five injected failures",
         [this] {
             g_cmdLineParams.failmouse = 10;
             settings.random = [] { return 0; };
         }},
        {"an image that does not match its checksum", [this] { mainImage.back() ^= 0xFF; }, 5, "IDS_IMAGE_REFUSED"},
        {"a bootloader without the transfer feature", [this] { world->mouse->bootloaderModel->removeFeature(0x00D0); }},
        // 40 bytes: three packets, of which only the two whole ones are sent.
        // The partial third is never sent: the mouse waits for more than the
        // file holds, and another attempt would send the same.
        {"an image of 40 bytes", [this] { mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 24, 5); }, 0,
         "IDS_IMAGE_CUT_SHORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeWorld();
        c.prepare();
        startAndPress();
        ASSERT_TRUE(runUntilTerminated()) << history();
        EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
        EXPECT_EQ(dlg().view().mouseAttempts, c.attempts);
        EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
        // The mouse is left in its bootloader (no image of it was
        // completed), and the error says so; once its flash has begun, also
        // that its settings copy is kept for the next run.
        const bool flashBegun = KeptCopy() && KeptCopy()->flashed;
        const std::string kept = flashBegun ? "\n" + LoadText("IDS_SETTINGS_KEPT_FOR_LATER") : std::string();
        // A file at fault is named as the one to replace: a new run with it
        // would fail the same way. Otherwise a new run finishes the update,
        // the one instruction the error gives.
        const std::string image = bundle.folder() + "/firmware/MPM01_B0023.dfu";
        std::string mouseLine = LoadText(c.fileFault ? "IDS_MOUSE_IN_BOOTLOADER_BAD_IMAGE" : "IDS_MOUSE_IN_BOOTLOADER");
        if (c.fileFault)
            mouseLine.replace(mouseLine.find("%%FILE%%"), 8, image);
        const std::string inBootloader = "\n" + mouseLine + kept;
        ASSERT_TRUE(runUntil([&] { return endsWith(instruction(), inBootloader); })) << instruction();
        // Only the arrival after the restart below counts (the error restarts the mouse too).
        ASSERT_TRUE(runUntilMouseSettled(*world->mouse)) << history();
        ASSERT_EQ(world->mouse->mode(), sim::SimMouse::Mode::Bootloader);
        if (c.fileFault)
            EXPECT_NE(instruction().find(LoadText(c.fileFault) + " " + image), std::string::npos) << instruction();
        else
            EXPECT_EQ(instruction(), LoadText("IDS_UPDATE_NOT_COMPLETED") + inBootloader);
        EXPECT_EQ(world->mouse->flash->completeImages(), 0u);
        // The mouse coming back changes nothing but what the error says of
        // it: the error state is an end.
        {
            ArrivalCounter arrivals(devio::pids::MouseApplication);
            world->mouse->restart();
            ASSERT_TRUE(runUntilArrivalsHandled(arrivals)) << history();
        }
        EXPECT_FALSE(endsWith(instruction(), inBootloader)) << instruction();
        EXPECT_TRUE(endsWith(instruction(), kept)) << instruction();
        EXPECT_FALSE(dlg().view().device) << "the mouse is not taken up again";
        EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
        EXPECT_TRUE(endsWith(" 14")) << history();
        TearDown();
        SetUp();
    }
}

TEST_F(EndToEnd, ABootloaderThatNeverAppearsLeadsBackToNoDevice)
{
    settings.mouseGoneMs = 50;
    makeWorld();
    world->mouse->setBootloaderNeverAppears(true);
    startAndPress();
    expectBackToNoDevice();
}

// The mouse's update given up (its bootloader never came): the run decides
// again on what it finds, as before Start. The receiver pulled out and
// plugged in again, and the mouse back with its old firmware, are checked and
// judged (Start is offered again); a close asked for while the mouse was
// away is done once the run rests there.
TEST_F(EndToEnd, AnAbandonedMouseUpdateLeavesTheRunDecidingOnWhatItFinds)
{
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close);
        settings.mouseGoneMs = 100;
        makeWorld();
        world->mouse->setBootloaderNeverAppears(true);
        startAndPress();
        if (close) {
            delegate->mainWindow->makeKeyAndOrderFront();
            ASSERT_TRUE(runUntil([&] {
                return dlg().view().state == DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER && !dlg().view().device;
            })) << history();
            delegate->terminationSignal(SIGTERM);
            EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
            ASSERT_TRUE(runUntilTerminated()) << history();
            EXPECT_EQ(dlg().view().state, DFU_STATE_DECIDE) << history();
            EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 2);
        } else {
            expectBackToNoDevice();
            EXPECT_FALSE(dlg().view().mouseUpdateRunning);
            world->unplugReceiver();
            world->plugReceiver();
            // The switch to the bootloader has gone as far as it goes (its
            // device left and none came) before the mouse may come back.
            ASSERT_TRUE(world->mouse->waitUntilSettled(Millis(30000)));
            world->mouse->setBootloaderNeverAppears(false);
            world->mouse->restart();  // back with its old firmware
            ASSERT_TRUE(runUntil([&] { return !delegate->startButton->isHidden(); })) << history();
            EXPECT_EQ(dlg().view().state, DFU_STATE_ASK_TO_START) << history();
            EXPECT_EQ(instruction(), LoadText("IDS_DFU_PUSH_START"));
        }
        TearDown();
        SetUp();
    }
}

// A run started while the mouse re-enumerates (an earlier run ended while it
// restarted, or while it went into its bootloader) finds it and offers
// Start, whenever it comes back during the start: before the devices are
// first listed, between that and the receiver's news, or while the run
// checks the receiver. Each run keeps the mouse away a little longer (0 to
// 10 ms), so that its arrival falls at each point of the start in turn.
TEST_F(EndToEnd, ARunStartedWhileTheMouseReEnumeratesFindsIt)
{
    makeWorld();
    constexpr int kRuns = 120;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const bool bootloader = run % 2 == 1;
        world->mouse->setAwayTime(std::chrono::microseconds(250 * (run / 2 % 40)));
        const std::uint64_t left = world->mouse->node();
        if (bootloader)
            world->mouse->enterBootloader();
        else
            world->mouse->restart();
        // Gone before the start: a command to the device on its way out would
        // wait for its whole time-out.
        ASSERT_TRUE(runUntil([&] { return !world->backend->plugged(left); }));
        start();
        const Mode mode = bootloader ? Mode::Bootloader : Mode::Application;
        const int pid = bootloader ? devio::pids::MouseBootloader : devio::pids::MouseApplication;
        ASSERT_TRUE(runUntil(
            [&] {
                const auto& v = dlg().view();
                return world->mouse->mode() == mode && v.state == DFU_STATE_ASK_TO_START && v.device &&
                       v.device->pid() == pid;
            },
            10))
            << history();
        // Never a transfer without Start.
        ASSERT_FALSE(entered(DFU_STATE_SEND_MAIN_IMAGE)) << history();
        quitApplication();
    }
}

// "Up to date" only when the devices say so: a mouse image that leaves the
// mouse reporting an outdated version after its flash (its main firmware or
// its radio's), or firmware whose version cannot be read (another product's:
// no bootloader control), ends the run in the error state naming what the
// mouse reports; the settings copy stays for a later run, as after any
// failed run.
TEST_F(EndToEnd, AMouseThatReportsAnOutdatedVersionAfterItsFlashEndsInTheErrorState)
{
    struct Case {
        const char* name;
        Bytes main, radio;
        bool unreadable;  // the firmware that comes back lacks the bootloader control
        std::string reported;
    };
    const Case cases[] = {
        {"old main", sim::firmware::makeTestImage(1, 0x0105, 0x0022, 16 * 23, 11), radioImage, false,
         "1.5.22, radio build 25"},
        {"old radio", mainImage, sim::firmware::makeTestImage(2, 0x0104, 0x0018, 16 * 9, 12), false,
         "1.5.23, radio build 24"},
        {"unreadable", mainImage, radioImage, true, LoadText("IDS_VERSION_UNREADABLE")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mainImage = c.main;
        radioImage = c.radio;
        makeWorld();
        world->setNonDefaultSettings();
        startAndPress();
        if (c.unreadable) {
            ASSERT_TRUE(runUntilState(DFU_STATE_SEND_RADIO_IMAGE)) << history();
            world->mouse->holdArrival(true);
            ASSERT_TRUE(runUntil([&] {
                return dlg().view().state == DFU_STATE_WAIT_FOR_RESTART && world->mouse->mode() == Mode::Away;
            })) << history();
            world->mouse->applicationModel->removeFeature(0x00C2);
            world->mouse->holdArrival(false);
        }
        ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
        EXPECT_FALSE(entered(DFU_STATE_FINISHED)) << history();
        EXPECT_FALSE(entered(DFU_STATE_RESTORE)) << history();
        // The settings copy is kept for a later run, and said; what the
        // mouse holds of it is recorded.
        EXPECT_EQ(instruction(), LoadText("IDS_MOUSE_WRONG_FIRMWARE") + " " + c.reported + "\n" +
                                     LoadText("IDS_CHECK_THE_FILES") + "\n" + LoadText("IDS_SETTINGS_KEPT_FOR_LATER"));
        EXPECT_TRUE(world->flashHolds({mainImage, radioImage}));
        ASSERT_TRUE(KeptCopy());
        EXPECT_FALSE(KeptCopy()->copy.profilesAfterFlash.value_or(std::vector<std::uint64_t>()).empty());
        ASSERT_TRUE(runUntilTerminated()) << history();
        EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
        TearDown();
        SetUp();
    }
}

// The receiver's image of the other kind (its firmware 039.003, given with
// -forcedir= for a receiver that runs 039.004): the library writes it, and
// the receiver comes back reporting it; the run ends in the error state
// naming it instead of "up to date" (the pairing lock opened first).
TEST_F(EndToEnd, AReceiverThatReportsAnOutdatedVersionAfterItsFlashEndsInTheErrorState)
{
    options.mainBuild = 0x0023;
    options.radioBuild = 0x0019;
    options.receiverFirmware.build = 0x0035;  // outdated
    options.pairAgainAfter = Millis(30);
    makeWorld();
    const auto& images = sim::firmware::receiverDemoImages();
    const sim::Bytes other = sim::firmware::receiverImageBytes(images.at(1));
    bundle.writeText("user/a.hex", sim::firmware::toIntelHex(other));
    bundle.write("user/a.pkcs1", sim::firmware::signatureOf(other));  // signed as the receiver wants it
    g_cmdLineParams.forcedir = bundle.folder() + "/user";
    g_cmdLineParams.skipmouse = true;
    startWithRealWorker();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR, 30)) << history();
    EXPECT_EQ(world->receiverFirmwareText(), "RQR_039_003_00035");
    EXPECT_NE(history().find("16"), std::string::npos) << history();
    EXPECT_FALSE(entered(DFU_STATE_FINISHED)) << history();
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_WRONG_FIRMWARE") + " RQR_039_003_00035\n" +
                                 LoadText("IDS_CHECK_THE_FILES") + "\n" + LoadText("IDS_PAIR_TAMBER"));
    EXPECT_TRUE(runUntil([&] { return world->mousePaired(); })) << history();
}

// A receiver image from -forcedir= that its bootloader refuses at its end
// (one payload byte changed, the HEX record's checksum made right again, so
// that the receiver library's check takes it; or the signature of another
// image): the mouse is unpaired and the image written, the bootloader refuses
// it and comes back when it is left, and the run ends in its error state,
// never "up to date", with the receiver's firmware as it was. The error names
// the files to replace: a run made again with the same files finds the
// receiver in its bootloader, writes them, is refused again and ends in the
// same error (Start is not offered again); once they are replaced, a run
// finishes the receiver's update and the mouse pairs again.
TEST_F(EndToEnd, AReceiverImageItsBootloaderRefusesIsNamedToBeReplacedInEveryRun)
{
    const auto& images = sim::firmware::receiverDemoImages();
    const sim::Bytes signedImage = sim::firmware::receiverImageBytes(images.at(0));
    const sim::Bytes otherImage = sim::firmware::receiverImageBytes(images.at(1));
    auto damaged = [](sim::Bytes image) {
        image[sim::firmware::kHeaderSize + 100] ^= 0x01;
        return image;
    };
    struct Case {
        const char* name;
        bool signedReceiver;
        sim::Bytes image;
        sim::Bytes signature;  // empty: none in the folder
        const char* refusal;
        sim::Bytes sound;  // the image made for the receiver
    };
    const Case cases[] = {
        {"signed, a payload byte changed", true, damaged(signedImage), sim::firmware::signatureOf(signedImage),
         "check value", signedImage},
        {"signed, another image's signature", true, signedImage, sim::firmware::signatureOf(otherImage), "signature",
         signedImage},
        {"unsigned, a payload byte changed", false, damaged(otherImage), {}, "check value", otherImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.mainBuild = 0x0023;
        options.radioBuild = 0x0019;
        // Outdated: "RQR_039_004_00035" for its kind, "RQR_039_003_00034" for the other.
        options.receiverFirmware.build = c.signedReceiver ? 0x0035 : 0x0034;
        if (!c.signedReceiver)
            options.receiverFirmware.minor = 3;
        options.receiverSignedImages = c.signedReceiver;
        options.receiverRelease = c.signedReceiver ? 0x3904 : 0x3903;
        options.pairAgainAfter = Millis(30);
        makeWorld();
        const std::string firmwareBefore = world->receiverFirmwareText();
        const std::string hex = bundle.folder() + "/user/a.hex", pkcs1 = bundle.folder() + "/user/a.pkcs1";
        bundle.writeText("user/a.hex", sim::firmware::toIntelHex(c.image));
        if (!c.signature.empty())
            bundle.write("user/a.pkcs1", c.signature);
        const std::string named = ImageRefusedText(hex, c.signedReceiver ? pkcs1 : "");
        g_cmdLineParams.forcedir = bundle.folder() + "/user";
        g_cmdLineParams.skipmouse = true;
        // The first run unpairs the mouse; the second finds the receiver in
        // its bootloader, and the mouse unpaired.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            startWithRealWorker();
            ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
            if (run == 2) {
                EXPECT_NE(history().find("10 0 3"), std::string::npos) << history();
            }
            ASSERT_TRUE(delegate->startButton->performClick());
            ASSERT_TRUE(runUntil(
                [&] { return dlg().view().state == DFU_STATE_ERROR || entered(DFU_STATE_RECEIVER_UPDATED); }, 30))
                << history();
            ASSERT_EQ(dlg().view().state, DFU_STATE_ERROR) << history();
            EXPECT_TRUE(entered(DFU_STATE_RECEIVER_UPDATE_RUNNING)) << history();
            EXPECT_EQ(dlg().view().mouseUnpaired, run == 1);
            EXPECT_EQ(world->receiver->bootloader->refusal(), c.refusal);
            EXPECT_TRUE(world->receiverFlashHolds(c.image));  // written whole, and refused
            // The text can follow the bootloader's news that comes after the end.
            ASSERT_TRUE(runUntil([&] { return instruction() == named; })) << instruction();
            EXPECT_TRUE(delegate->startButton->isHidden());
            ASSERT_TRUE(runUntilTerminated()) << history();
            EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
            EXPECT_EQ(
                std::count(dlg().view().stateHistory.begin(), dlg().view().stateHistory.end(), DFU_STATE_ASK_TO_START),
                1)
                << history();
            EXPECT_FALSE(entered(DFU_STATE_FINISHED)) << history();
            EXPECT_FALSE(entered(DFU_STATE_RECEIVER_UPDATED)) << history();
            EXPECT_EQ(dlg().view().receiverAttempts, 1);
            EXPECT_EQ(world->receiverFirmwareText(), firmwareBefore);
            EXPECT_EQ(world->receiver->mode(), sim::ReceiverUnit::Mode::Bootloader);
            EXPECT_FALSE(world->mousePaired());
            quitApplication();
        }
        // As the error says: the files replaced, the next run finishes.
        bundle.writeText("user/a.hex", sim::firmware::toIntelHex(c.sound));
        if (c.signedReceiver)
            bundle.write("user/a.pkcs1", sim::firmware::signatureOf(c.sound));
        startWithRealWorker();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 30)) << history();
        EXPECT_TRUE(world->receiverFlashHolds(c.sound));
        EXPECT_NE(world->receiverFirmwareText(), firmwareBefore);
        EXPECT_TRUE(world->mousePaired());
        TearDown();
        SetUp();
    }
}

// The receiver pulled out while the mouse's images are sent: the restore
// runs once all the same, the run waits with no device and ends once the
// receiver is back with the mouse paired behind it. Decided by events, so
// that a loaded machine changes nothing: the removal is known before the
// mouse restarts, the mouse behind the returning receiver is waited for as
// long as by default (a receiver slow to report it, here its announcement
// late, changes nothing), and so are the mouse's replies (a late one does
// not make the restore fail and run again). Reported only after that wait,
// the receiver is checked alone first and its pairing lock opened; the mouse
// reported then still ends the run, and nothing is restored again.
TEST_F(EndToEnd, TheReceiverGoneDuringTheMouseUpdateNeitherSkipsTheRestoreNorEndsTheRun)
{
    struct Case {
        const char* name;
        int waitMs;                 // the wait for the mouse behind the receiver
        Millis announcedLate;       // the returning receiver's announcement of the mouse
        const char* afterTransfer;  // the states from the end of the main image on
    };
    const Case cases[] = {
        {"reported late, within the wait", CQ620DFUDlg::Settings{}.receiverWaitMs, Millis(1000), "5 6 7 17 0 9 0 8 15"},
        {"reported after the wait", 50, Millis(3000), "5 6 7 17 0 9 0 8 9 0 8 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.receiverWaitMs = c.waitMs;
        // The mouse's restart is held below until the receiver's removal is
        // known: it is not looked after meanwhile.
        settings.mouseGoneMs = 30000;
        // The pairing lock, opened while the mouse is not reported yet, stays
        // open (30 s) until it is.
        options.lockSecond = Millis(1000);
        roomyCommandTimeouts();
        makeWorld();
        world->setNonDefaultSettings();
        const auto before = world->settings();
        startAndPress();
        ASSERT_TRUE(runUntil([&] {
            return dlg().view().state == DFU_STATE_SEND_MAIN_IMAGE && dlg().view().bytesSent > 64;
        })) << history();
        // The receiver's removal reaches the controller while the mouse's
        // update still runs, however late: the restart after the images waits
        // for it.
        world->mouse->holdLeave(true);
        world->unplugReceiver();
        ASSERT_TRUE(runUntil([&] { return dlg().view().receiverHandle == 0; })) << history();
        EXPECT_FALSE(entered(DFU_STATE_RESTORE)) << history();
        world->mouse->holdLeave(false);
        ASSERT_TRUE(runUntil([&] { return entered(DFU_STATE_RESTORE) && dlg().view().state == DFU_STATE_DECIDE; }))
            << history();
        EXPECT_EQ(dlg().view().receiverHandle, 0u);
        EXPECT_EQ(instruction(), LoadText("IDS_NO_DEVICE_FOUND"));
        EXPECT_TRUE(flashed());
        EXPECT_EQ(world->settings(), before);
        world->receiver->receiver->faultAnnouncements(0, c.announcedLate);
        world->plugReceiver();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        EXPECT_EQ(historyFrom("5 6"), c.afterTransfer) << history();
        EXPECT_EQ(world->settings(), before);
        EXPECT_TRUE(world->mousePaired());
        EXPECT_NE(dlg().view().pairedMouseHandle, 0u);
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
        TearDown();
        SetUp();
    }
}

TEST_F(EndToEnd, LedCountsAtTheLimitsOfTheBackup)
{
    struct Case {
        std::size_t leds;
        bool profilesBack;  // the onboard profiles were backed up and written back
    };
    // 17 LEDs: the LED backup fails first, so the profiles are not read either.
    for (const Case c : {Case{17, false}, Case{0, true}}) {
        SCOPED_TRACE(c.leds);
        makeWorld();
        world->setNonDefaultSettings();
        world->mouse->leds->setLeds(std::vector<sim::LedControlFeature::Led>(c.leds));
        const auto before = world->settings();
        startAndPress();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        EXPECT_EQ(world->settings().profiles == before.profiles, c.profilesBack);
        EXPECT_EQ(world->mouse->applicationModel->requestCount(0x1300, 7), 0u);  // no LED written
        EXPECT_EQ(world->mouse->applicationModel->requestCount(0x8100, 6) > 0, c.profilesBack);
        TearDown();
        SetUp();
    }
}

TEST_F(EndToEnd, ACopyLeftInTheUserDefaultsIsUsedOnlyWhenWholeAndThisMouses)
{
    // The profiles cannot be backed up in this run (no 0x8100): the LED
    // settings come from the copy an earlier run left for this update (it
    // had begun writing the mouse's flash), when it is whole and this mouse's.
    struct Case {
        std::size_t size;
        const char* mouse;
        bool used;
    };
    for (const Case c :
         {Case{4096, "unit 12345678", true}, Case{4095, "unit 12345678", false}, Case{4096, "unit 0BADC0DE", false}}) {
        SCOPED_TRACE(::testing::Message() << c.size << " " << c.mouse);
        makeWorld();
        world->mouse->applicationModel->removeFeature(0x8100);
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setData(Bytes(c.size, 0x33), "ProfileData");
        defaults.setInteger(4, "BatteryLighting");
        defaults.setString(c.mouse, "BackupMouse");
        defaults.setInteger(1, "BackupFlashed");
        startAndPress();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        EXPECT_EQ(world->mouse->leds->nvConfig(0), c.used ? 4 : 2);  // battery LED; the firmware's own is 2
        TearDown();
        SetUp();
    }
}

// A run updates the mouse, restores its settings and is closed while the
// pairing lock is open; the user then changes the settings. The next run
// only finds the mouse: the copy went back once and is never written over
// the newer settings.
TEST_F(EndToEnd, ACopyRestoredOnceIsNeverWrittenOverNewerSettings)
{
    g_cmdLineParams.forcerepairing = true;  // the run waits in the pairing state
    makeWorld();
    world->setNonDefaultSettings();
    const auto before = world->settings();
    startAndPress();
    ASSERT_TRUE(runUntil([&] { return dlg().view().state == DFU_STATE_PAIR && dlg().view().pairingLockOpen; }, 20))
        << history();
    EXPECT_EQ(world->settings(), before);
    NSApplication::sharedApplication().terminate(nullptr);
    ASSERT_TRUE(NSApplication::sharedApplication().isTerminated());
    EXPECT_FALSE(KeptCopy());
    quitApplication();

    // The user's later change.
    world->mouse->profiles->fillPattern(2);
    world->mouse->profiles->setActiveProfile(2);
    const auto changed = world->settings();
    ASSERT_NE(changed, before);
    g_cmdLineParams = cDFUCommandLineParams();
    start();
    ASSERT_TRUE(runUntil([&] {
        return dlg().view().mouseVersionKnown && dlg().view().device && !dlg().requestsPending();
    })) << history();
    EXPECT_TRUE(dlg().view().mouseUpToDate);
    // The run waits (for the pairing) with nothing under way: the mouse up to
    // date, no restore can follow.
    ASSERT_TRUE(runUntil([&] { return dlg().RunAtRest(); })) << history();
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_FALSE(entered(DFU_STATE_RESTORE)) << history();
    EXPECT_EQ(world->settings(), changed);
}

// The mouse refuses one part of its settings (the lighting, or the
// profiles) with an error reply every time it is tried: the run puts the
// other part back, gives the refused one up and says so, and keeps no copy.
// The user then changes the settings; later runs only find the mouse and
// never write the old settings over the new ones.
TEST_F(EndToEnd, APartTheMouseRefusesIsGivenUpAndNeverWrittenOverNewerSettings)
{
    struct Case {
        int feature;          // whose write function 7 is refused
        const char* notBack;  // what the run says
        bool lightingBack;    // the other part came back
    };
    for (const Case c : {Case{0x1300, "IDS_LIGHTING_NOT_BACK", false}, Case{0x8100, "IDS_PROFILES_NOT_BACK", true}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.feature);
        makeWorld();
        world->setNonDefaultSettings();
        const auto before = world->settings();
        world->mouse->applicationModel->addFault(
            sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(c.feature, 7).always());
        startAndPress();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE") + "\n" + LoadText(c.notBack));
        const auto after = world->settings();
        EXPECT_EQ(after.ledSettings == before.ledSettings, c.lightingBack);
        EXPECT_EQ(after.profiles == before.profiles, !c.lightingBack);
        EXPECT_EQ(after.activeProfile == before.activeProfile, !c.lightingBack);
        // Given up: nothing is left for a later run.
        EXPECT_FALSE(KeptCopy());
        ASSERT_TRUE(delegate->closeButton->performClick());
        quitApplication();

        world->mouse->applicationModel->clearFaults();
        world->mouse->profiles->fillPattern(2);
        world->mouse->profiles->setActiveProfile(2);
        world->mouse->leds->setNvConfig(0, 3);
        world->mouse->lighting->setNvConfig(1, {1, 0, 0});
        const auto changed = world->settings();
        for (int run = 2; run <= 3; ++run) {
            SCOPED_TRACE(run);
            start();
            ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
            ASSERT_TRUE(runUntilIdle());
            EXPECT_FALSE(entered(DFU_STATE_RESTORE)) << history();
            EXPECT_EQ(world->settings(), changed);
            quitApplication();
        }
        TearDown();
        SetUp();
    }
}

// The mouse stops answering while its profiles are written back: the run
// ends in its error state with the lighting back and marked done; the next
// run puts the profiles back alone, leaving the lighting the user changed
// in between, and drops the copy.
TEST_F(EndToEnd, APartCutShortBySilenceGoesBackAloneInTheNextRun)
{
    sim::UpdaterWorld::MouseSettings before;
    ASSERT_NO_FATAL_FAILURE(runCutShortBySilence(0x8100, 6, 0, before));
    ASSERT_TRUE(KeptCopy());
    EXPECT_FALSE(KeptCopy()->copy.lightingLeft);
    EXPECT_TRUE(KeptCopy()->copy.profilesLeft);
    EXPECT_EQ(world->settings().ledSettings, before.ledSettings);
    EXPECT_NE(world->settings().profiles, before.profiles);
    ASSERT_TRUE(runUntilTerminated());
    quitApplication();

    world->mouse->applicationModel->clearFaults();
    world->mouse->leds->setNvConfig(0, 3);  // the user's lighting since
    auto expected = before;
    expected.ledSettings = world->settings().ledSettings;
    ASSERT_NE(expected.ledSettings, before.ledSettings);
    start();
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(world->settings(), expected);
    EXPECT_FALSE(KeptCopy());
}

// The mouse stops answering while a part of its settings is written back
// (the lighting, or the profiles), at its first step or after some: the run
// ends in its error state and keeps the part. Before the next run the user
// sets settings of their own, or leaves the mouse alone. The next run writes
// the part back only over what the interrupted update left (the state after
// the flash, some first steps written); settings the user set since stay,
// the part is dropped and the run says so once (a third run finds nothing
// left to write or to say).
class KeptPartEndToEnd : public EndToEnd {
protected:
    enum class User { LeavesIt, SetsProfiles, SetsActiveProfile, SetsLighting };
    struct Case {
        int feature;   // the part's write that goes silent: 0x8100 BeginWrite, 0x1300 SetNvConfig
        int function;  //
        int passed;    // such writes answered first
        User user;
        bool updateAgain = false;      // the next run updates the mouse again (an older version reported)
        bool flagInThirdByte = false;  // the mouse stores the start-up flag as (0, 0, v)
    };

    void interruptThenRunAgain(std::initializer_list<Case> cases)
    {
        for (const Case& c : cases) {
            interruptThenRunAgain(c);
            TearDown();
            SetUp();
        }
    }

    void interruptThenRunAgain(const Case& c)
    {
        SCOPED_TRACE(::testing::Message() << std::hex << c.feature << " after " << std::dec << c.passed << " user "
                                          << int(c.user) << (c.updateAgain ? " updated again" : "")
                                          << (c.flagInThirdByte ? " flag in its third byte" : ""));
        const bool profilesCut = c.feature == 0x8100;
        sim::UpdaterWorld::MouseSettings before;
        ASSERT_NO_FATAL_FAILURE(runCutShortBySilence(c.feature, c.function, c.passed, before, [&] {
            if (!c.flagInThirdByte)
                return;
            world->mouse->lighting->storeValuesInThirdByte(true);
            world->mouse->lighting->setNvConfig(1, {0, 0, 2});  // off
        }));
        ASSERT_TRUE(KeptCopy());
        EXPECT_TRUE(profilesCut ? KeptCopy()->copy.profilesLeft : KeptCopy()->copy.lightingLeft);
        const auto left = world->settings();
        EXPECT_NE(profilesCut ? left.profiles : left.ledSettings, profilesCut ? before.profiles : before.ledSettings);
        ASSERT_TRUE(runUntilTerminated());
        quitApplication();

        world->mouse->applicationModel->clearFaults();
        auto expected = before;
        const char* said = nullptr;
        switch (c.user) {
            case User::LeavesIt:
                break;
            case User::SetsProfiles:
                world->mouse->profiles->fillPattern(2);
                [[fallthrough]];
            case User::SetsActiveProfile:
                world->mouse->profiles->setActiveProfile(2);
                expected.profiles = world->settings().profiles;
                expected.activeProfile = 2;
                expected.activeResolution = world->settings().activeResolution;
                said = "IDS_PROFILES_CHANGED";
                break;
            case User::SetsLighting:
                world->mouse->leds->setNvConfig(0, 3);
                expected.ledSettings = world->settings().ledSettings;
                expected.startUpLighting = world->settings().startUpLighting;
                said = "IDS_LIGHTING_CHANGED";
                break;
        }
        if (c.updateAgain) {
            // The new backup takes the user's settings, or the part kept.
            world->setMouseVersions(0x0105, 0x0022, 0x0104, 0x0018);
            startAndPress();
        } else {
            start();
        }
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(world->settings(), expected);
        // The parts kept, written back over what the interrupted update
        // left, are said; settings the user set since stay, and are said.
        // (Cut short in the lighting, the profiles were kept too.)
        const bool putBack = !said || !profilesCut;
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE") + (said ? "\n" + LoadText(said) : "") +
                                     (putBack ? "\n" + LoadText("IDS_SETTINGS_EARLIER_PUT_BACK") : ""));
        EXPECT_FALSE(KeptCopy());
        quitApplication();
        if (!said)
            return;

        // Said once: nothing is left to write or to say.
        world->mouse->profiles->fillPattern(7);
        const auto later = world->settings();
        start();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(world->settings(), later);
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
        quitApplication();
    }
};

TEST_F(KeptPartEndToEnd, ProfilesAreWrittenBackOnlyOverWhatTheInterruptedUpdateLeft)
{
    interruptThenRunAgain({Case{0x8100, 6, 0, User::SetsProfiles}, Case{0x8100, 6, 0, User::SetsActiveProfile},
                           Case{0x8100, 6, 5, User::LeavesIt}});
}

// A mouse that stores the start-up flag as (0, 0, v): the flag is compared
// as it is read, so the start-up flag and the first LED written before the
// silence count as what the interrupted update left.
TEST_F(KeptPartEndToEnd, LightingIsWrittenBackOnlyOverWhatTheInterruptedUpdateLeft)
{
    interruptThenRunAgain({Case{0x1300, 7, 0, User::SetsLighting}, Case{0x1300, 7, 1, User::LeavesIt},
                           Case{0x1300, 7, 1, User::LeavesIt, false, true}});
}

// The next run updates the mouse again (it reports an older version): its
// backup takes the kept part only over what the interrupted update left,
// else the user's settings, and these go back after the flash.
TEST_F(KeptPartEndToEnd, ANewBackupTakesAKeptPartOnlyOverWhatTheInterruptedUpdateLeft)
{
    interruptThenRunAgain({Case{0x8100, 6, 5, User::SetsProfiles, true}, Case{0x1300, 7, 1, User::LeavesIt, true}});
}

// What the mouse holds of a part is read before anything of it is written
// back, and a read cut short never leads to a write. The first read after
// the flash cut short by silence: nothing of the part is written, and the
// run, after which no run can tell settings made since from what the flash
// left, drops the part and says so (the next run puts back the lighting,
// read whole before the silence, and says that). A later run's read cut
// short (the mouse silent to it, or gone in its middle and back): nothing is
// written then; the part goes back once a read is whole.
TEST_F(KeptPartEndToEnd, NothingIsWrittenOverAStateThatCouldNotBeRead)
{
    const auto writes = [&] { return world->mouse->applicationModel->requestCount(0x8100, 7); };
    {
        SCOPED_TRACE("the first read");
        // The backup's 256 reads pass, and some of the read after the flash.
        sim::UpdaterWorld::MouseSettings before;
        ASSERT_NO_FATAL_FAILURE(runCutShortBySilence(0x8100, 5, 256 + 40, before));
        EXPECT_EQ(writes(), 0u);
        ASSERT_TRUE(runUntil([&] { return dlg().view().state == DFU_STATE_ERROR; }));
        EXPECT_NE(instruction().find(LoadText("IDS_PROFILES_NOT_KNOWN")), std::string::npos) << instruction();
        ASSERT_TRUE(KeptCopy());
        EXPECT_FALSE(KeptCopy()->copy.profilesLeft);
        EXPECT_TRUE(KeptCopy()->copy.lightingLeft);
        ASSERT_TRUE(runUntilTerminated());
        quitApplication();

        world->mouse->applicationModel->clearFaults();
        // The lighting, read whole before the silence, goes back.
        auto expected = world->settings();
        expected.ledSettings = before.ledSettings;
        expected.startUpLighting = before.startUpLighting;
        start();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(writes(), 0u);
        EXPECT_EQ(world->settings(), expected);
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE") + "\n" + LoadText("IDS_SETTINGS_EARLIER_PUT_BACK"));
        EXPECT_FALSE(KeptCopy());
        quitApplication();
    }
    TearDown();
    SetUp();
    {
        SCOPED_TRACE("a later read");
        sim::UpdaterWorld::MouseSettings before;
        ASSERT_NO_FATAL_FAILURE(runCutShortBySilence(0x8100, 6, 0, before));
        ASSERT_TRUE(runUntilTerminated());
        quitApplication();

        world->mouse->applicationModel->clearFaults();
        world->mouse->applicationModel->addFault(sim::Fault::drop().on(0x8100, 5).always());
        const auto writesBefore = writes();
        quickToSilence();  // this run's device objects
        start();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(writes(), writesBefore);
        // Kept for the next run, and said so.
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE") + "\n" + LoadText("IDS_SETTINGS_NOT_BACK_YET"));
        ASSERT_TRUE(KeptCopy());
        EXPECT_TRUE(KeptCopy()->copy.profilesLeft);
        quitApplication();

        patientWithReplies();
        world->mouse->applicationModel->clearFaults();
        world->mouse->setReplugWhenLost(true);
        auto mouse = world->mouse;
        auto backend = world->backend;
        world->mouse->applicationModel->addFault(
            sim::Fault::call([mouse, backend](const sim::Request&) { backend->unplug(mouse->node()); })
                .on(0x8100, 5)
                .skipping(40));
        start();
        ASSERT_TRUE(runUntil([&] { return !KeptCopy(); }, 20)) << history();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(world->mouse->losses(), 1u);
        EXPECT_EQ(world->settings(), before);
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE") + "\n" + LoadText("IDS_SETTINGS_EARLIER_PUT_BACK"));
    }
}

TEST_F(EndToEnd, TheStartUpLightingFlagFromItsThreeBytes)
{
    struct Case {
        std::array<std::uint8_t, 3> stored;
        std::uint8_t written;  // 1 on, 2 off
    };
    for (const Case c : {Case{{1, 0, 0}, 1}, Case{{1, 0, 2}, 2}, Case{{0, 0, 1}, 1}}) {
        SCOPED_TRACE(::testing::PrintToString(c.stored));
        makeWorld();
        world->mouse->lighting->setNvConfig(1, c.stored);
        startAndPress();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        EXPECT_EQ(world->mouse->lighting->nvConfig(1), (std::array<std::uint8_t, 3>{c.written, 0, 0}));
        TearDown();
        SetUp();
    }
}

TEST_F(EndToEnd, VeryLongRepliesFillTheBackupExactly)
{
    options.veryLongReplies = true;
    makeWorld();
    world->setNonDefaultSettings();
    const auto before = world->settings();
    startAndPress();
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_EQ(world->settings(), before);
    // 16 bytes per read: the backup, and what the mouse holds before the write back.
    EXPECT_EQ(world->mouse->applicationModel->requestCount(0x8100, 5), 2u * 16u * 16u);
}

// The receiver update asked of the receiver library: the mouse is unpaired
// first, the library is given the firmware and signature files of a receiver
// that takes signed firmware, and a refused start ends in the error state; an
// accepted one waits for the library's news, and closing is refused meanwhile.
TEST_F(EndToEnd, TheReceiverUpdateThroughTheLibrary)
{
    struct Case {
        DJ_STATUS answer;
        bool refused;
    };
    // 3: no update worker in the library; 14: another update runs.
    for (const Case c : {Case{DJ_NOT_SUPPORTED, true}, Case{DJ_DFU_IN_PROGRESS, true}, Case{DJ_SUCCESS, false}}) {
        SCOPED_TRACE(int(c.answer));
        worker.answer = c.answer;
        options.mainBuild = 0x0023;
        options.radioBuild = 0x0019;
        options.receiverFirmware.build = 0x0035;  // "RQR_039_004_00035": outdated
        makeWorld();
        WriteReceiverImages(bundle);
        startAndPress();
        ASSERT_TRUE(runUntil([&] { return entered(DFU_STATE_START_RECEIVER_UPDATE); })) << history();
        // A refused start after the mouse was unpaired opens the pairing lock
        // before the error.
        EXPECT_EQ(history().substr(0, 18), c.refused ? "0 9 0 3 17 12 8 14" : "0 9 0 3 17 12") << history();
        ASSERT_EQ(worker.requests().size(), 1u) << ::testing::PrintToString(worker.requests());
        const std::string request = worker.requests()[0];
        const std::string stem = bundle.folder() + "/firmware/RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin";
        EXPECT_EQ(request.substr(request.find(' ', request.find(' ') + 1)),
                  " 1 " + stem + ".hex " + stem + ".pkcs1");  // silent, firmware, signature
        ASSERT_TRUE(runUntil([&] { return !world->mousePaired() && dlg().view().pairedMouseHandle == 0; }));
        if (c.refused) {
            EXPECT_TRUE(dlg().view().pairingLockOpen);
            EXPECT_NE(instruction().find(LoadText("IDS_PAIR_TAMBER")), std::string::npos) << instruction();
            ASSERT_TRUE(runUntilTerminated()) << history();
            EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
            EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
        } else {
            // What the start set off was handled, and each receiver timer
            // running fired once since: the library's events lead on.
            ASSERT_TRUE(runUntilPostedHandled());
            ASSERT_TRUE(runUntilTimerFired(dlg().view().timerReceiverGone));
            ASSERT_TRUE(runUntilTimerFired(dlg().view().timerReceiverWait));
            EXPECT_EQ(dlg().view().state, DFU_STATE_START_RECEIVER_UPDATE) << history();
            EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_DFU_START"));
            EXPECT_FALSE(delegate->mainWindow->performClose());
        }
        TearDown();
        SetUp();
    }
}

// A folder of the user's whose .hex is no image at all: the receiver
// library's reader refuses it before the mouse is unpaired, and the window
// says why, naming the file; the mouse stays paired and no update starts.
TEST_F(EndToEnd, AReceiverFileTheLibraryCannotReadIsRefusedBeforeTheMouseIsUnpaired)
{
    options.mainBuild = 0x0023;
    options.radioBuild = 0x0019;
    options.receiverFirmware.build = 0x0035;  // outdated
    makeWorld();
    bundle.writeText("user/a.hex", "these are not the receiver's firmware\n");
    bundle.write("user/a.pkcs1", sim::firmware::signatureBytes(sim::firmware::receiverDemoImages().front()));
    g_cmdLineParams.forcedir = bundle.folder() + "/user";
    g_cmdLineParams.skipmouse = true;  // -forcedir= forces the mouse's update too
    startAndPress();
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_NE(instruction().find(LoadText("IDS_RECEIVER_FIRMWARE_REFUSED")), std::string::npos) << instruction();
    EXPECT_NE(instruction().find(bundle.folder() + "/user/a.hex"), std::string::npos) << instruction();
    // Nothing is under way any more: an unpairing would have been asked by now.
    ASSERT_TRUE(runUntil([&] { return dlg().RunAtRest(); })) << history();
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_FALSE(dlg().view().mouseUnpaired);
    EXPECT_TRUE(world->mousePaired());
    EXPECT_NE(dlg().view().pairedMouseHandle, 0u);
    EXPECT_TRUE(worker.requests().empty()) << ::testing::PrintToString(worker.requests());
}

// The normal run with the library's own update worker: both devices
// outdated, the mouse updated, the receiver flashed through its bootloader,
// the mouse pairing again.
class ReceiverUpdateEndToEnd : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        options.receiverFirmware.build = 0x0035;  // "RQR_039_004_00035": outdated
        options.pairAgainAfter = Millis(30);
    }
    // The history from `from` on, each run of one state told once.
    std::string runsFrom(const std::string& from) const
    {
        std::string out, last;
        std::istringstream in(historyFrom(from));
        for (std::string s; in >> s;)
            if (s != last)
                out += (out.empty() ? "" : " ") + (last = s);
        return out;
    }
    bool receiverFlashed() const
    {
        const auto& image = sim::firmware::receiverDemoImages().front();
        return world->receiverFlashHolds(sim::firmware::receiverImageBytes(image)) &&
               world->receiverFirmwareText() == "RQR_039_004_00036";
    }
};

// Decided by events: the mouse paired behind the receiver is waited for as
// long as by default at the start, the packet timer waits as long as it does
// by default, and the mouse is asked to enter its bootloader again only
// while it answers as before; a loaded machine changes nothing.
TEST_F(ReceiverUpdateEndToEnd, TheWholeRunOfAnOutdatedMouseAndReceiver)
{
    settings.packetMs = 10000;
    settings.receiverWaitMs = 5000;
    makeWorld();
    world->setNonDefaultSettings();
    const auto before = world->settings();
    startWithRealWorker();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START, 30)) << history();
    EXPECT_EQ(history(), "0 9 0 3");
    // From now on only the wait for the unpaired mouse (the updated receiver
    // checked alone) runs out, and nothing races it.
    dlg().view().settings.receiverWaitMs = 50;
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntil([&] { return dlg().view().receiverUpdateRunning; }, 30)) << history();
    EXPECT_FALSE(delegate->mainWindow->performClose());  // refused while the receiver is flashed
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 60)) << history();
    EXPECT_EQ(runsFrom("3"), "3 17 2 4 5 6 7 17 12 13 11 16 9 0 8 9 0 8 15") << history();
    // The receiver's bar, from its start at 0 of 100: the library's share of
    // the image, rising to full.
    const auto lines = recorder->lines();
    const auto start = std::find(lines.rbegin(), lines.rend(), "progressBar range 0..100");
    ASSERT_NE(start, lines.rend());
    std::vector<double> bar;
    for (auto line = start.base(); line != lines.end(); ++line)
        if (line->rfind("progressBar value ", 0) == 0)
            bar.push_back(std::stod(line->substr(18)));
    ASSERT_FALSE(bar.empty());
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    EXPECT_EQ(bar.back(), 100);
    EXPECT_TRUE(flashed());
    EXPECT_EQ(world->settings(), before);
    EXPECT_TRUE(receiverFlashed());
    EXPECT_TRUE(world->mousePaired());
    EXPECT_NE(dlg().view().pairedMouseHandle, 0u);
    EXPECT_EQ(dlg().view().receiverAttempts, 1);
    EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
    ASSERT_TRUE(delegate->closeButton->performClick());
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 0);
}

// The receiver pulled out while its bootloader takes the image: the library
// reports FAILED; the mouse was unpaired for the update, so the run ends in
// its error state saying that the receiver is left in its bootloader (no
// silent offer of Start). Plugged in again, it is back in its bootloader,
// which the next run recognises (10) and updates; the mouse then pairs.
TEST_F(ReceiverUpdateEndToEnd, TheReceiverUnpluggedMidFlashIsLeftToTheNextRunWhichRecoversIt)
{
    options.mainBuild = 0x0023;
    options.radioBuild = 0x0019;
    makeWorld();
    world->unplugReceiverMidFlash(60);
    startWithRealWorker();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR, 30)) << history();
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER")) << instruction();
    EXPECT_FALSE(entered(DFU_STATE_PAIR)) << history();  // its bootloader cannot pair the mouse
    ASSERT_TRUE(runUntilTerminated()) << history();
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
    quitApplication();

    world->plugReceiver();
    startWithRealWorker();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    EXPECT_NE(history().find("10 0 3"), std::string::npos) << history();
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 20)) << history();
    EXPECT_NE(runsFrom("3").find("3 17 12 13 11 16 9 0 8 9 0 8 15"), std::string::npos) << history();
    EXPECT_TRUE(receiverFlashed());
    EXPECT_TRUE(world->mousePaired());
}

// A transfer cut short, after which the receiver's bootloader is back: one
// line of a middle block left unanswered (the bootloader is left after the
// failure and comes back), or the receiver pulled out in the middle of the
// image and plugged in again during the error's countdown. The block engine
// reports the whole share of the image at the end of every download, but
// nothing the bootloader said refused the image: the error says that the
// update did not finish and that a new run finishes it, never that the
// files would be refused again; and a run made again with the same files
// finishes the receiver's update, the mouse pairing again.
TEST_F(ReceiverUpdateEndToEnd, ATransferCutShortNeverNamesTheFilesAsRefused)
{
    struct Case {
        const char* name;
        bool unplugged;  // else a line unanswered
    };
    for (const Case c : {Case{"a line of a middle block left unanswered", false},
                         Case{"pulled out mid-image and plugged in again", true}}) {
        SCOPED_TRACE(c.name);
        options.mainBuild = 0x0023;
        options.radioBuild = 0x0019;
        settings.exitTicks = 100000;  // the bootloader is back within the countdown, however loaded the machine
        makeWorld();
        if (c.unplugged) {
            world->unplugReceiverMidFlash(60);
        } else {
            sim::ReceiverBootloader::Fault silence;
            silence.command = 0xC0;  // a line of a block: the 61st of the image's 128, in its 8th block of 16
            silence.kind = sim::ReceiverBootloader::Fault::Kind::Silence;
            silence.occurrence = 60;
            world->receiver->bootloader->addFault(silence);
        }
        startWithRealWorker();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
        // The bootloader that took the image, as the controller first knew it during the update.
        std::uint64_t flashed = 0;
        ASSERT_TRUE(runUntil(
            [&] {
                if (!flashed && dlg().view().receiverUpdateRunning && dlg().view().receiverInBootloader)
                    flashed = dlg().view().receiverHandle;
                return dlg().view().state == DFU_STATE_ERROR;
            },
            30))
            << history();
        EXPECT_FALSE(entered(DFU_STATE_RECEIVER_UPDATED)) << history();
        if (c.unplugged) {
            // The bootloader pulled out is forgotten before the receiver is plugged in again.
            ASSERT_TRUE(runUntil([&] { return dlg().view().receiverHandle == 0; })) << history();
            world->plugReceiver();
        } else {
            ASSERT_NE(flashed, 0u) << history();  // known for the whole image, the line's silence included
        }
        // Its bootloader back, known to the controller, and its news handled.
        ASSERT_TRUE(runUntil([&] {
            return dlg().view().receiverInBootloader && dlg().view().receiverHandle != 0 &&
                   dlg().view().receiverHandle != flashed;
        })) << history();
        ASSERT_TRUE(runUntilPostedHandled());
        EXPECT_EQ(world->receiver->mode(), sim::ReceiverUnit::Mode::Bootloader);
        EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER")) << instruction();
        EXPECT_FALSE(entered(DFU_STATE_PAIR)) << history();
        dlg().view().exitCountdown = std::min(dlg().view().exitCountdown, 2);
        ASSERT_TRUE(runUntilTerminated()) << history();
        EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
        quitApplication();

        // The same files: the next run finishes the update.
        world->receiver->bootloader->clearFaults();
        startWithRealWorker();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        EXPECT_NE(history().find("10 0 3"), std::string::npos) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED, 30)) << history();
        EXPECT_TRUE(receiverFlashed());
        EXPECT_TRUE(world->mousePaired());
        TearDown();
        SetUp();
    }
}

// A bootloader that refuses to run the image it is given comes back after
// the update, which the library reports failed: the receiver is left in its
// bootloader with the mouse unpaired, and the run ends in its error state
// saying so and naming the files it refused (Start is not offered again).
TEST_F(ReceiverUpdateEndToEnd, AReceiverThatRejectsItsImageEndsInTheErrorStateSayingWhereItIs)
{
    options.mainBuild = 0x0023;
    options.radioBuild = 0x0019;
    makeWorld();
    world->rejectReceiverImages();
    startWithRealWorker();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR, 20)) << history();
    EXPECT_EQ(dlg().view().receiverAttempts, 1);
    // The whole image was refused: the same files would be refused again.
    const std::string stem = bundle.folder() + "/firmware/RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin";
    EXPECT_TRUE(runUntil([&] { return instruction() == ImageRefusedText(stem + ".hex", stem + ".pkcs1"); }))
        << instruction();
    EXPECT_TRUE(delegate->startButton->isHidden());
    EXPECT_EQ(world->receiverFirmwareText(), "RQR_039_004_00035");
    EXPECT_EQ(world->receiver->mode(), sim::ReceiverUnit::Mode::Bootloader);
    EXPECT_FALSE(entered(DFU_STATE_PAIR)) << history();
    ASSERT_TRUE(runUntilTerminated()) << history();
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
}

// -faildongle=1: the injected failure restarts the update, which the busy
// library refuses: the error state, whose countdown ends only after the
// library's own update did. The error says only that the update goes on;
// the receiver back with its new firmware opens its lock, the error says so,
// and the mouse this run unpaired pairs again.
TEST_F(ReceiverUpdateEndToEnd, AnInjectedReceiverFailureEndsInTheErrorStateAfterTheFlash)
{
    options.mainBuild = 0x0023;
    options.radioBuild = 0x0019;
    options.pairAgainAfter = sim::Millis(30);
    g_cmdLineParams.faildongle = 1;
    settings.random = [] { return 10; };
    settings.exitTicks = 100000;  // the receiver comes back within the countdown, however loaded the machine
    makeWorld();
    startWithRealWorker();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR, 10)) << history();
    EXPECT_TRUE(dlg().view().receiverUpdateRunning);
    EXPECT_EQ(dlg().view().receiverAttempts, 2);
    EXPECT_EQ(instruction(), LoadText("IDS_RECEIVER_UPDATE_STILL_RUNNING"));
    const std::string back = LoadText("IDS_RECEIVER_RUNS_AGAIN") + "\n" + LoadText("IDS_PAIR_TAMBER");
    ASSERT_TRUE(runUntil([&] { return instruction() == back; }, 20)) << history() << "\n" << instruction();
    ASSERT_TRUE(runUntil([&] { return world->mousePaired(); })) << history();
    dlg().view().exitCountdown = std::min(dlg().view().exitCountdown, 2);
    ASSERT_TRUE(runUntilTerminated(20)) << history();
    EXPECT_FALSE(dlg().view().receiverUpdateRunning);  // the library's end came first
    EXPECT_TRUE(receiverFlashed());
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
}

// The receiver current, the mouse not paired and never pairing: each time
// the lock closes without it, it is opened again.
TEST_F(EndToEnd, TheLockClosingWithoutTheMouseOpensItAgain)
{
    options.mainBuild = 0x0023;
    options.radioBuild = 0x0019;
    options.mousePaired = false;
    settings.pairingSeconds = 1;  // 20 ms in this world
    makeWorld();
    start();
    ASSERT_TRUE(runUntil([&] {
        return std::count(dlg().view().stateHistory.begin(), dlg().view().stateHistory.end(), DFU_STATE_PAIR) >= 3;
    })) << history();
    EXPECT_FALSE(entered(DFU_STATE_FINISHED));
    EXPECT_EQ(instruction(), LoadText("IDS_PAIR_TAMBER"));
    EXPECT_FALSE(world->mousePaired());
}

// No device is silent here: replies get a roomy time. One that a loaded
// machine delays past it all the same makes the restore run again (7 once
// more), as designed; the settings and the pairing come back either way.
TEST_F(EndToEnd, AMouseThatIsNotPairedIsPairedAgainOnceTheLockOpens)
{
    options.mousePaired = false;
    options.pairAgainAfter = Millis(30);
    roomyCommandTimeouts();
    makeWorld();
    world->setNonDefaultSettings();
    const auto before = world->settings();
    startAndPress();
    EXPECT_TRUE(dlg().view().repairMouse);
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_TRUE(std::regex_search(" " + history() + " ", std::regex(" 3 17 2 4 5 6 7( 7)* 17 8 "))) << history();
    EXPECT_TRUE(dlg().view().pairingLockOpen);
    EXPECT_FALSE(dlg().view().repairMouse);
    EXPECT_TRUE(world->mousePaired());
    EXPECT_NE(dlg().view().pairedMouseHandle, 0u);
    EXPECT_TRUE(flashed());
    EXPECT_EQ(world->settings(), before);
}

TEST_F(EndToEnd, DevicesThisUserMayNotOpenAreExplained)
{
    makeWorld();
    sim::hid::TransportFaults refused;
    refused.failOpens = -1;
    refused.openErrno = EACCES;
    world->backend->setFaults(world->mouse->node(), refused);
    world->backend->setFaults(world->receiver->receiverId(), refused);
    start();
    ASSERT_TRUE(runUntil([&] { return instruction() == LoadText("IDS_NO_DEVICE_ACCESS"); })) << instruction();
    EXPECT_NE(instruction().find("udev rule"), std::string::npos);
    // Nothing comes to replace it: the library's first enumeration and the
    // first look's wait for the receiver end, and everything they set off is handled.
    ASSERT_TRUE(runUntil([&] {
        return dlg().view().enumerationAnswered && !dlg().view().timerReceiverWait && dlg().RunAtRest();
    })) << history();
    ASSERT_TRUE(runUntilPostedHandled());
    EXPECT_EQ(instruction(), LoadText("IDS_NO_DEVICE_ACCESS"));
    EXPECT_FALSE(dlg().view().device);
    EXPECT_EQ(dlg().view().receiverHandle, 0u);
}

}  // namespace
}  // namespace updater_test
