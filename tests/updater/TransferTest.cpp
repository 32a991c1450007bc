// The mouse images through the controller: loading and refusing them, the
// packet road with busy, lost and failed packets, retries, the injected
// failure, and the end in the error state.
#include <filesystem>

#include "CommandLine.h"
#include "ControllerFixture.h"
#include "platform/Foundation/NSBundle.h"

namespace updater_test {
namespace {

// Starts the controller with an up-to-date receiver and presses Start.
class TransferTest : public ControllerTest {
protected:
    void startUpdate()
    {
        start();
        receiverArrives();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
    }
    bool flashed() const { return mouse->flash->completedImages() == std::vector<Bytes>{mainImage, radioImage}; }
    std::size_t startsOfImage() const { return mouse->bootloaderModel->requestCount(0x00D0, 4); }
};

TEST_F(TransferTest, BusyLostAndDuplicatedStatusesSendEachPacketOnce)
{
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 40, 21);
    start();
    mouse->flash->busyAt(3);
    mouse->flash->loseReplyAt(7);  // devio asks again after its timeout
    // A status event that repeats the reply of packet 12 (the third data packet with function 0).
    const auto index = mouse->bootloaderModel->indexOf(0x00D0);
    mouse->bootloaderModel->addFault(
        sim::Fault::after(sim::HidppDevice::makeNotification(index, 0, {0, 0, 0, 12, 1})).on(0x00D0, 0).skipping(2));
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_TRUE(flashed());
    EXPECT_EQ(dlg().view().mouseAttempts, 0u);
    EXPECT_EQ(startsOfImage(), 2u);          // one start per image, no retry
    EXPECT_EQ(mouse->flash->repeats(), 1u);  // only the packet whose reply was lost
}

TEST_F(TransferTest, AnErrorStatusRetriesTheWholeUpdateOnce)
{
    start();
    mouse->flash->errorAt(5, 0x20);
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_EQ(dlg().view().mouseAttempts, 1u);
    EXPECT_NE(history().find("4 4 5 6 7"), std::string::npos) << history();
    // The first attempt's main image stays incomplete; then both are whole.
    const auto images = mouse->flash->images();
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[1], mainImage);
    EXPECT_EQ(images[2], radioImage);
}

TEST_F(TransferTest, OneInjectedFailureThenTheRetryRunsClean)
{
    g_cmdLineParams.failmouse = 1;
    settings.random = [] { return 105; };  // 5 % of the bytes: within the main image
    startUpdate();
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_EQ(dlg().view().settings.commandLine.failmouse, 0);
    EXPECT_EQ(dlg().view().mouseAttempts, 1u);
    EXPECT_EQ(dlg().view().mouseFailPoint, 5u * dlg().view().totalBytes / 100);
    EXPECT_TRUE(flashed());
}

TEST_F(TransferTest, FiveFailuresEndInTheErrorStateAndTheCountdownQuits)
{
    g_cmdLineParams.failmouse = 10;
    settings.random = [] { return 0; };
    startUpdate();
    ASSERT_TRUE(runUntil([] { return NSApplication::sharedApplication().isTerminated(); }, 30)) << history();
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_EQ(dlg().view().mouseAttempts, 5u);
    EXPECT_EQ(dlg().view().settings.commandLine.failmouse, 5);
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
    EXPECT_TRUE(dlg().view().qworksWasRunning);
    EXPECT_EQ(instruction(), LoadText("IDS_WTF_REBOOT"));
    // Later arrivals change nothing: the error state is an end.
    ArrivalCounter arrivals(devio::pids::MouseApplication);
    mouse->restart();
    ASSERT_TRUE(runUntilArrivalsHandled(arrivals)) << history();
    EXPECT_FALSE(dlg().view().device) << "the mouse is not taken up again";
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_EQ(history().substr(history().size() - 2), "14");
}

TEST_F(TransferTest, ADamagedImageEndsInTheErrorState)
{
    mainImage.back() ^= 0xFF;  // the payload no longer matches its CRC
    startUpdate();
    ASSERT_TRUE(runUntil([] { return NSApplication::sharedApplication().isTerminated(); }));
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_EQ(startsOfImage(), 5u);
    EXPECT_TRUE(mouse->flash->completedImages().empty());
}

TEST_F(TransferTest, ABootloaderWithoutTheTransferFeatureRetriesUntilTheErrorState)
{
    start();
    mouse->bootloaderModel->removeFeature(0x00D0);
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    delegate->startButton->performClick();
    ASSERT_TRUE(runUntil([] { return NSApplication::sharedApplication().isTerminated(); })) << history();
    EXPECT_EQ(dlg().view().mouseAttempts, 5u);
    EXPECT_EQ(history().find("5"), std::string::npos);  // never got to the radio image
}

TEST_F(TransferTest, OnlyWholePacketsAreSentSoA40ByteImageNeverCompletes)
{
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 24, 5);  // 40 bytes: 3 packets, 2 whole
    settings.packetMs = 30;
    startUpdate();
    ASSERT_TRUE(runUntil([] { return NSApplication::sharedApplication().isTerminated(); })) << history();
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_EQ(dlg().view().writers[DFU_FILE_MAIN]->packets, 3u);
    for (const auto& image : mouse->flash->images())
        EXPECT_EQ(image.size(), 32u);
    EXPECT_EQ(startsOfImage(), 5u);
}

// --- loading -------------------------------------------------------------------------

TEST_F(ControllerTest, MissingImagesShowTheErrorAndThePathsTried)
{
    mainImage.clear();
    radioImage.clear();
    start();
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    const std::string text = instruction();
    // What is missing and where it was looked for; files are not mended by a restart.
    EXPECT_EQ(text.rfind(LoadText("IDS_FIRMWARE_ERROR"), 0), 0u) << text;
    EXPECT_EQ(text.find("Restart your computer"), std::string::npos) << text;
    EXPECT_NE(text.find(LoadText("IDS_FIRMWARE_MISSING")), std::string::npos) << text;
    EXPECT_NE(text.find(bundle.folder() + "/firmware/MPM01_B0023.dfu"), std::string::npos) << text;
    EXPECT_NE(text.find(bundle.folder() + "/firmware/RQI0104_B0019_gaming_cc2543.dfu"), std::string::npos) << text;
    ASSERT_TRUE(runUntil([] { return NSApplication::sharedApplication().isTerminated(); }));
    EXPECT_EQ(NSApplication::sharedApplication().terminationStatus(), 1);
}

TEST_F(ControllerTest, TestImagesAreRefusedOutsideTheDemo)
{
    settings.acceptTestFirmware = false;
    start();
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_EQ(dlg().view().firmwareRefused.size(), 2u);
    EXPECT_NE(instruction().find(LoadText("IDS_TEST_FIRMWARE_REFUSED")), std::string::npos);
    // The marker the application knows is the one the generator writes.
    EXPECT_EQ(std::string(kTestFirmwareMarker, 4), std::string(sim::firmware::kMarker, 4));
}

TEST_F(ControllerTest, ForcedFolderComesFirstAndIsTakenLiterally)
{
    // A folder whose name holds glob characters.
    const std::string folder = bundle.folder() + "/img[1]*";
    const Bytes otherMain = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 3, 99);
    const Bytes otherRadio = sim::firmware::makeTestImage(2, 0x0104, 0x0019, 16 * 2, 98);
    bundle.write("img[1]*/MPM_other.dfu", otherMain);
    bundle.write("img[1]*/RQI_other.dfu", otherRadio);
    bundle.writeText("img[1]*/receiver.hex", ":00000001FF\n");
    bundle.write("img1x/MPM_wrong.dfu", Bytes(64, 1));  // what an unescaped pattern would match
    g_cmdLineParams.forcedir = folder;
    start();
    ASSERT_NE(dlg().view().state, DFU_STATE_ERROR) << instruction();
    EXPECT_EQ(dlg().view().writers[DFU_FILE_MAIN]->data, otherMain);
    EXPECT_EQ(dlg().view().writers[DFU_FILE_RADIO]->data, otherRadio);
    EXPECT_EQ(dlg().view().totalBytes, 4096 + otherMain.size() + otherRadio.size());
    EXPECT_EQ(dlg().view().totalPackets, (otherMain.size() + otherRadio.size()) / 16);
}

// A folder given with -forcedir= that does not exist, or lacks an image of a
// device the run updates: nothing is taken from elsewhere; the run ends in
// its error state, naming the folder, what it lacks and what it holds.
TEST_F(ControllerTest, AForcedFolderThatCannotBeUsedEndsTheRunNamingIt)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;  // written into the folder (none: no folder)
        bool skipMouse;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"no folder", {}, false, {LoadText("IDS_FORCEDIR_NOT_FOUND") + " "}},
        {"empty",
         {""},
         false,
         {LoadText("IDS_FORCEDIR_INCOMPLETE") + " ", LoadText("IDS_FORCEDIR_NEEDED") + " MPM*.dfu, RQI*.dfu, *.hex",
          LoadText("IDS_FORCEDIR_FOUND") + " " + LoadText("IDS_FORCEDIR_NOTHING")}},
        {"no radio image",
         {"MPM_a.dfu", "notes.txt", "r.hex"},
         false,
         {LoadText("IDS_FORCEDIR_NEEDED") + " RQI*.dfu\n",
          LoadText("IDS_FORCEDIR_FOUND") + " MPM_a.dfu, notes.txt, r.hex"}},
        {"no receiver image", {"MPM_a.dfu", "RQI_a.dfu"}, true, {LoadText("IDS_FORCEDIR_NEEDED") + " *.hex\n"}},
        // A folder where a file is expected: the main image cannot be read,
        // and the bundle's is not taken instead.
        {"main image unreadable",
         {"MPM_a.dfu/", "RQI_a.dfu", "r.hex"},
         false,
         {LoadText("IDS_FIRMWARE_MISSING"), "/MPM_a.dfu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = bundle.folder() + "/given " + std::to_string(&c - cases);
        for (const auto& file : c.files)
            if (file.empty() || file.back() == '/')
                std::filesystem::create_directories(folder + "/" + file);
            else
                bundle.write(folder.substr(bundle.folder().size() + 1) + "/" + file, mainImage);
        g_cmdLineParams.forcedir = folder;
        g_cmdLineParams.skipmouse = c.skipMouse;
        start();
        EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
        const std::string text = instruction();
        EXPECT_EQ(text.rfind(LoadText("IDS_FIRMWARE_ERROR"), 0), 0u) << text;
        EXPECT_NE(text.find(folder), std::string::npos) << text;
        for (const auto& said : c.said)
            EXPECT_NE(text.find(said), std::string::npos) << said << " in " << text;
        EXPECT_EQ(dlg().view().writers[DFU_FILE_MAIN]->size, 0u);  // not the bundle's
        TearDown();
        SetUp();
    }
}

TEST(ImageFiles, OnlyRegularFilesOfAPlausibleSize)
{
    const std::string folder = MakeTempFolder();
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(MouseTransfer::extractResourceFromFile(folder, data));  // a folder
    EXPECT_FALSE(MouseTransfer::extractResourceFromFile(folder + "/missing", data));
    {
        std::FILE* f = std::fopen((folder + "/big").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fseek(f, (16 << 20), SEEK_SET);  // one byte past 16 MiB
        std::fputc(1, f);
        std::fclose(f);
    }
    EXPECT_FALSE(MouseTransfer::extractResourceFromFile(folder + "/big", data));
    std::filesystem::resize_file(folder + "/big", 16 << 20);
    EXPECT_TRUE(MouseTransfer::extractResourceFromFile(folder + "/big", data));
    EXPECT_EQ(data.size(), std::size_t(16) << 20);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(EscapeGlob("/a[b]*?\\c"), "/a\\[b\\]\\*\\?\\\\c");
}

}  // namespace
}  // namespace updater_test
