// The mouse images through the controller: loading and refusing them, the
// packet road with busy, lost and failed packets, retries, the injected
// failure, and the end in the error state.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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
    // 5 % of the bytes an attempt sends: the whole packets of both images.
    EXPECT_EQ(dlg().view().mouseFailPoint, 5u * (mainImage.size() / 16 + radioImage.size() / 16) * 16 / 100);
    EXPECT_TRUE(flashed());
}

// -failmouse=N fails the next N attempts (at most the five a run makes),
// wherever the fail point falls: also one in the last bytes of the radio
// image, which the bar (moved every 10th packet) never shows before the
// transfer ends, and the bar's share of the restore is never sent.
TEST_F(TransferTest, EveryInjectedFailureFailsItsAttemptWhereverItsPointFalls)
{
    struct Case {
        int failmouse;
        int random;  // rand() for each attempt's fail point
        std::uint32_t failedAttempts;
        DFU_STATE end;
    };
    const Case cases[] = {
        {1, 0, 1, DFU_STATE_FINISHED},   {1, 42, 1, DFU_STATE_FINISHED}, {1, 83, 1, DFU_STATE_FINISHED},
        {1, 199, 1, DFU_STATE_FINISHED}, {3, 83, 3, DFU_STATE_FINISHED}, {100, 99, 5, DFU_STATE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "-failmouse=" << c.failmouse << ", rand() " << c.random);
        g_cmdLineParams.failmouse = c.failmouse;
        settings.random = [&c] { return c.random; };
        startUpdate();
        if (c.end == DFU_STATE_ERROR)
            ASSERT_TRUE(runUntilTerminated()) << history();
        else
            ASSERT_TRUE(runUntilState(c.end)) << history();
        EXPECT_EQ(dlg().view().state, c.end);
        EXPECT_EQ(dlg().view().mouseAttempts, c.failedAttempts);
        EXPECT_EQ(dlg().view().settings.commandLine.failmouse, c.failmouse - int(c.failedAttempts));
        TearDown();
        SetUp();
    }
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
    // Its image unfinished, the mouse's restart brings its bootloader back;
    // its settings copy is kept for the next run, and said.
    const std::string kept = "\n" + LoadText("IDS_SETTINGS_KEPT_FOR_LATER");
    // One instruction: a new run finishes the mouse's update.
    const std::string inBootloader =
        LoadText("IDS_UPDATE_NOT_COMPLETED") + "\n" + LoadText("IDS_MOUSE_IN_BOOTLOADER") + kept;
    ASSERT_TRUE(runUntil([&] { return instruction() == inBootloader; })) << instruction();
    // Only the arrival after the restart below counts (the error restarts the mouse too).
    ASSERT_TRUE(runUntilMouseSettled(*mouse)) << history();
    ASSERT_EQ(mouse->mode(), sim::SimMouse::Mode::Bootloader);
    // Later arrivals change nothing but what the error says of the mouse:
    // the error state is an end.
    ArrivalCounter arrivals(devio::pids::MouseApplication);
    mouse->restart();
    ASSERT_TRUE(runUntilArrivalsHandled(arrivals)) << history();
    EXPECT_FALSE(dlg().view().device) << "the mouse is not taken up again";
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_EQ(history().substr(history().size() - 2), "14");
    EXPECT_EQ(instruction(), LoadText("IDS_WTF_REBOOT") + kept);
}

// An image the mouse refuses (at its last packet: its payload no longer
// matches its CRC; or at its first) is tried five times, then named with
// the mouse's status: a file's fault, which no restart mends.
TEST_F(TransferTest, AnImageTheMouseRefusesIsNamedAfterTheLastAttempt)
{
    struct Case {
        const char* name;
        bool damagePayload;
        std::uint8_t refuseStarts;  // 0: the starts are taken
        const char* status;
    };
    const Case cases[] = {
        {"damaged payload", true, 0, "(status 0x13)"},
        {"refused at its start", false, 0x20, "(status 0x20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.damagePayload)
            mainImage.back() ^= 0xFF;
        start();
        mouse->flash->refuseStarts(c.refuseStarts);
        receiverArrives();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
        ASSERT_TRUE(runUntilTerminated()) << history();
        EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
        EXPECT_EQ(startsOfImage(), 5u);
        EXPECT_TRUE(mouse->flash->completedImages().empty());
        const std::string text = instruction();
        EXPECT_EQ(text.rfind(LoadText("IDS_FIRMWARE_ERROR"), 0), 0u) << text;
        EXPECT_NE(
            text.find(LoadText("IDS_IMAGE_REFUSED") + " " + bundle.folder() + "/firmware/MPM01_B0023.dfu " + c.status),
            std::string::npos)
            << text;
        EXPECT_EQ(text.find("Restart your computer"), std::string::npos) << text;
        TearDown();
        SetUp();
    }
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

// Only whole packets are sent: an image whose whole packets the mouse takes
// without saying it is complete is too short for it (a 40-byte image counts
// 3 packets, of which 2 are whole; 100 bytes without a header, where the
// mouse expects 256). Another attempt would send the same bytes: the run
// ends at once, naming the file, without restart advice.
TEST_F(TransferTest, AnImageTooShortForTheMouseEndsTheRunAtOnceNamingIt)
{
    struct Case {
        const char* name;
        Bytes image;
        std::uint32_t packets;  // counted
        std::size_t sent;       // bytes of each start the mouse received
    };
    Bytes random(100);
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = std::uint8_t(i * 37 + 11);
    const Case cases[] = {
        {"40-byte test image", sim::firmware::makeTestImage(1, 0x0105, 0x0023, 24, 5), 3, 32},
        {"100 bytes, no header", random, 7, 96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mainImage = c.image;
        startUpdate();
        ASSERT_TRUE(runUntilTerminated()) << history();
        EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
        EXPECT_EQ(dlg().view().writers[DFU_FILE_MAIN]->packets, c.packets);
        EXPECT_EQ(startsOfImage(), 1u);
        for (const auto& image : mouse->flash->images())
            EXPECT_EQ(image.size(), c.sent);
        const std::string text = instruction();
        EXPECT_EQ(text.rfind(LoadText("IDS_FIRMWARE_ERROR"), 0), 0u) << text;
        EXPECT_NE(text.find(LoadText("IDS_IMAGE_CUT_SHORT") + " " + bundle.folder() + "/firmware/MPM01_B0023.dfu"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Restart your computer"), std::string::npos) << text;
        TearDown();
        SetUp();
    }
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
         {LoadText("IDS_IMAGE_NOT_A_FILE") + " ", "/MPM_a.dfu"}},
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

// A folder given with -forcedir= that holds more than one image for a
// device: the image of this update (its name in the bundle) is taken among
// them; one alone is taken whatever its name; several without it end the
// run before any device is touched, naming them, and a folder of many files
// names a few and counts the rest.
TEST_F(ControllerTest, SeveralImagesForOneDeviceInTheForcedFolder)
{
    const Bytes older = sim::firmware::makeTestImage(1, 0x0105, 0x0022, 16 * 3, 97);
    const Bytes newer = sim::firmware::makeTestImage(1, 0x0105, 0x0024, 16 * 4, 96);
    std::vector<std::string> many;
    for (int i = 0; i < 400; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "MPM%03d.dfu", i);
        many.push_back(name);
    }
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Bytes>> files;  // the mouse's main images in the folder
        std::optional<Bytes> taken;                        // none: the run is refused
        std::vector<std::string> said;
        std::vector<std::string> unsaid;
    };
    const Case cases[] = {
        {"an older image beside this update's",
         {{"MPM01_B0022.dfu", older}, {"MPM01_B0023.dfu", mainImage}},
         mainImage,
         {},
         {}},
        {"this update's beside a newer one",
         {{"MPM01_B0023.dfu", mainImage}, {"MPM01_B0024.dfu", newer}},
         mainImage,
         {},
         {}},
        {"one image of another name", {{"MPM01_B0022.dfu", older}}, older, {}, {}},
        {"two images, neither this update's",
         {{"MPM01_B0022.dfu", older}, {"MPM01_B0024.dfu", newer}},
         std::nullopt,
         {LoadText("IDS_FORCEDIR_SEVERAL") + " ",
          LoadText("IDS_FORCEDIR_CANDIDATES") + " MPM01_B0022.dfu, MPM01_B0024.dfu\n",
          LoadText("IDS_FORCEDIR_TAKES") + " MPM01_B0023.dfu"},
         {LoadText("IDS_FORCEDIR_NEEDED")}},
        {"400 images, none this update's",
         {},
         std::nullopt,
         {LoadText("IDS_FORCEDIR_CANDIDATES") + " MPM000.dfu, MPM001.dfu, MPM002.dfu, MPM003.dfu, MPM004.dfu, "
                                                "MPM005.dfu, MPM006.dfu, MPM007.dfu and 392 more\n"},
         {"MPM008.dfu", "MPM399.dfu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = bundle.folder() + "/given " + std::to_string(&c - cases);
        for (const auto& [name, bytes] : c.files)
            bundle.write(folder.substr(bundle.folder().size() + 1) + "/" + name, bytes);
        if (c.files.empty())
            for (const auto& name : many)
                bundle.write(folder.substr(bundle.folder().size() + 1) + "/" + name, older);
        bundle.write(folder.substr(bundle.folder().size() + 1) + "/RQI0104_B0019_gaming_cc2543.dfu", radioImage);
        bundle.writeText(folder.substr(bundle.folder().size() + 1) + "/r.hex", ":00000001FF\n");
        g_cmdLineParams.forcedir = folder;
        start();
        const std::string text = instruction();
        if (c.taken) {
            ASSERT_NE(dlg().view().state, DFU_STATE_ERROR) << text;
            EXPECT_EQ(dlg().view().writers[DFU_FILE_MAIN]->data, *c.taken);
        } else {
            EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
            EXPECT_EQ(text.rfind(LoadText("IDS_FIRMWARE_ERROR"), 0), 0u) << text;
            EXPECT_NE(text.find(folder), std::string::npos) << text;
            EXPECT_EQ(dlg().view().writers[DFU_FILE_MAIN]->size, 0u);  // neither one, nor the bundle's
            EXPECT_FALSE(entered(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER)) << history();
        }
        for (const auto& said : c.said)
            EXPECT_NE(text.find(said), std::string::npos) << said << " in " << text;
        for (const auto& unsaid : c.unsaid)
            EXPECT_EQ(text.find(unsaid), std::string::npos) << unsaid << " in " << text;
        TearDown();
        SetUp();
    }
    // A folder that lacks an image names a few of the many files it holds.
    const std::string folder = bundle.folder() + "/notes";
    for (int i = 0; i < 400; ++i)
        bundle.writeText("notes/note" + std::to_string(1000 + i) + ".txt", "x");
    g_cmdLineParams.forcedir = folder;
    start();
    EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
    EXPECT_NE(instruction().find(LoadText("IDS_FORCEDIR_FOUND") + " note1000.txt, note1001.txt, note1002.txt, "
                                                                  "note1003.txt, note1004.txt, note1005.txt, "
                                                                  "note1006.txt, note1007.txt and 392 more"),
              std::string::npos)
        << instruction();
    EXPECT_EQ(instruction().find("note1008.txt"), std::string::npos) << instruction();
}

// A mouse image that is there but cannot be used (a FIFO, a device, 3 GB,
// not one packet long) is named with the reason, never as not found; nothing
// waits on it or reads it whole. The run ends at its start.
TEST_F(ControllerTest, AMouseImageThatCannotBeUsedIsNamedWithTheReason)
{
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> make;
        const char* reason;
    };
    auto bytes = [](std::size_t n) {
        return [n](const std::string& path) {
            std::ofstream(path, std::ios::binary) << std::string(n, 'x');
            return true;
        };
    };
    const Case cases[] = {
        {"empty", bytes(0), "IDS_IMAGE_EMPTY"},
        {"shorter than a packet", bytes(15), "IDS_IMAGE_TOO_SHORT"},
        {"a folder", [](const std::string& path) { return std::filesystem::create_directory(path); },
         "IDS_IMAGE_NOT_A_FILE"},
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, "IDS_IMAGE_NOT_A_FILE"},
        {"a link to /dev/zero", [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; },
         "IDS_IMAGE_NOT_A_FILE"},
        {"3 GB",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary).put('x');
             std::filesystem::resize_file(path, std::uintmax_t{3} << 30);  // sparse
             return true;
         },
         "IDS_IMAGE_TOO_LARGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = bundle.folder() + "/given";
        bundle.write("given/RQI0104_B0019_gaming_cc2543.dfu", radioImage);
        bundle.writeText("given/r.hex", ":00000001FF\n");
        const std::string path = folder + "/MPM01_B0023.dfu";
        std::error_code ec;
        std::filesystem::remove_all(path, ec);  // the last case's
        ASSERT_TRUE(c.make(path));
        g_cmdLineParams.forcedir = folder;
        start();
        EXPECT_EQ(dlg().view().state, DFU_STATE_ERROR);
        const std::string text = instruction();
        EXPECT_EQ(text.rfind(LoadText("IDS_FIRMWARE_ERROR"), 0), 0u) << text;
        EXPECT_NE(text.find(LoadText(c.reason) + " " + path), std::string::npos) << text;
        EXPECT_EQ(text.find(LoadText("IDS_FIRMWARE_MISSING")), std::string::npos) << text;
        EXPECT_EQ(text.find("Restart your computer"), std::string::npos) << text;
        EXPECT_EQ(dlg().view().writers[DFU_FILE_MAIN]->size, 0u);
        TearDown();
        SetUp();
    }
}

TEST(ImageFiles, OnlyRegularFilesOfAPlausibleSize)
{
    using platform::io::ReadStatus;
    const std::string folder = MakeTempFolder();
    std::vector<std::uint8_t> data;
    EXPECT_EQ(MouseTransfer::extractResourceFromFile(folder, data), ReadStatus::NotRegular);
    EXPECT_EQ(MouseTransfer::extractResourceFromFile(folder + "/missing", data), ReadStatus::Missing);
    {
        std::FILE* f = std::fopen((folder + "/big").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fseek(f, (16 << 20), SEEK_SET);  // one byte past 16 MiB
        std::fputc(1, f);
        std::fclose(f);
    }
    EXPECT_EQ(MouseTransfer::extractResourceFromFile(folder + "/big", data), ReadStatus::TooLarge);
    std::filesystem::resize_file(folder + "/big", 16 << 20);
    EXPECT_EQ(MouseTransfer::extractResourceFromFile(folder + "/big", data), ReadStatus::Ok);
    EXPECT_EQ(data.size(), std::size_t(16) << 20);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(EscapeGlob("/a[b]*?\\c"), "/a\\[b\\]\\*\\?\\\\c");
}

}  // namespace
}  // namespace updater_test
