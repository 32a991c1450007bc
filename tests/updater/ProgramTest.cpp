// The program itself: `q620-updater --demo --no-window </dev/null` runs the
// whole simulated update in the terminal and exits with 0 once its checks
// hold; a request to end it while it updates (Ctrl-C, a termination request,
// the terminal closed) is remembered and done once the update has ended; a
// second updater beside a running one ends at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AppText.h"
#include "NamedMutex.h"
#include "ProgramRun.h"
#include "TestBundle.h"
#include "UpdaterLock.h"

namespace updater_test {
namespace {

// An updater runs: its lock is held, in a runtime folder of the test's own
// (the programs the test starts get the folder too), over a home folder of its
// own (by default that folder too).
struct UpdaterRunning {
    explicit UpdaterRunning(const std::string& home = {})
    {
        ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
        const char* testHome = std::getenv("HOME");
        const std::string kept = testHome ? testHome : "";
        ::setenv("HOME", home.empty() ? runtime.path.c_str() : home.c_str(), 1);
        std::string why;
        held = lock.acquire(why) == UpdaterLock::Result::Taken;
        testHome ? ::setenv("HOME", kept.c_str(), 1) : ::unsetenv("HOME");
    }
    ~UpdaterRunning() { ::unsetenv("XDG_RUNTIME_DIR"); }
    TempHome runtime;
    UpdaterLock lock;
    bool held = false;
};

const std::vector<std::string> kAccount = {
    "Demo: found the mouse (outdated) and its receiver RQR_039_004_00035 (outdated)",
    "backed up; it restarts in its bootloader",
    "its main image is sent",
    "the radio image is sent",
    "restarts with its new firmware",
    "settings are restored",
    "the receiver's update starts",
    "which takes the signed image",
    "it restarts with its new firmware",
    "pairing lock is open"};

// The account of the run in its order: where it is in the output, or npos.
std::size_t FindInOrder(const std::string& output, const std::vector<std::string>& steps)
{
    std::size_t at = 0;
    for (const std::string& step : steps) {
        const std::size_t found = output.find(step, at);
        if (found == std::string::npos)
            return found;
        at = found;
    }
    return at;
}

const char* const kChecks[] = {"the mouse's flash holds the two images", "the mouse's settings are back",
                               "the receiver runs the new firmware", "the mouse is paired again"};

// The whole demo: the mouse and then its receiver updated, the mouse paired
// again. Each step is told as it begins, before the window's text of that
// step and its progress.
TEST(Program, TheDemoRunsToItsEndTellingEachStepWhenItHappens)
{
    TestBundle bundle;  // the application's texts, to recognise its lines
    TempHome home;
    Program demo({UPDATER_PROGRAM, "--demo", "--no-window"}, home.path);
    ASSERT_TRUE(demo.started());
    EXPECT_EQ(demo.wait(), 0) << demo.output;
    EXPECT_NE(FindInOrder(demo.output, kAccount), std::string::npos) << demo.output;
    const std::vector<std::string> interleaved = {"Demo: found the mouse (outdated)",
                                                  LoadText("IDS_DFU_PUSH_START"),
                                                  "Demo: the mouse's bootloader is up; its main image is sent",
                                                  LoadText("IDS_DFU_UPDATING"),
                                                  "Demo: the mouse was unpaired; the receiver's update starts",
                                                  LoadText("IDS_RECEIVER_DFU_START"),
                                                  "Progress: 0 %",
                                                  "Demo: the receiver restarts in its bootloader",
                                                  LoadText("IDS_RECEIVER_DFU_PROGRESS"),
                                                  "Progress: 10 %",
                                                  "Progress: 100 %",
                                                  "Demo: the receiver's image is in",
                                                  LoadText("IDS_RECEIVER_BACK"),
                                                  "Demo: the receiver's pairing lock is open",
                                                  LoadText("IDS_PAIR_TAMBER"),
                                                  LoadText("IDS_UP_TO_DATE")};
    EXPECT_NE(FindInOrder(demo.output, interleaved), std::string::npos) << demo.output;
    // The mouse's bar shows every step, 90 % too (its last value before the
    // end is about 83 %).
    std::vector<std::string> mouseBar = {"Demo: found the mouse (outdated)"};
    for (int step = 0; step <= 100; step += 10)
        mouseBar.push_back("Progress: " + std::to_string(step) + " %");
    mouseBar.push_back("Demo: the mouse was unpaired; the receiver's update starts");
    EXPECT_NE(FindInOrder(demo.output, mouseBar), std::string::npos) << demo.output;
    EXPECT_EQ(demo.output.find("xLogInit"), std::string::npos) << demo.output;  // the trace's header is in its file
    for (const char* check : kChecks)
        EXPECT_NE(demo.output.find(std::string("Demo: ") + check + ": yes"), std::string::npos) << check;
}

// A mouse packet that fails once: the transfer is made again and the mouse
// ends with both images; the demo's checks judge what it runs at the end.
TEST(Program, TheDemoJudgesTheImagesTheMouseRunsAfterARetriedTransfer)
{
    TestBundle bundle;
    TempHome home;
    Program demo({UPDATER_PROGRAM, "--demo", "--no-window", "-failmouse=1"}, home.path);
    ASSERT_TRUE(demo.started());
    EXPECT_EQ(demo.wait(), 0) << demo.output;
    for (const char* check : kChecks)
        EXPECT_NE(demo.output.find(std::string("Demo: ") + check + ": yes"), std::string::npos) << check;
}

// A request to end the program while the mouse is flashed (here a
// termination request; Ctrl-C is taken the same way) is said to wait: the
// mouse's and then the receiver's update go on to their end, the mouse pairs
// again, and the program ends there.
TEST(Program, ARequestToEndWhileTheMouseIsFlashedIsDoneOnceTheUpdateHasEnded)
{
    TestBundle bundle;
    for (int number : {SIGTERM}) {
        SCOPED_TRACE(number);
        TempHome home;
        Program demo({UPDATER_PROGRAM, "--demo", "--no-window"}, home.path);
        ASSERT_TRUE(demo.started());
        ASSERT_TRUE(demo.readUntil(LoadText("IDS_DFU_UPDATING"))) << demo.output;
        const std::size_t sent = demo.output.size();
        demo.signal(number);
        ASSERT_TRUE(demo.readUntil(LoadText("IDS_CLOSE_AFTER_UPDATE"), sent)) << demo.output;
        const int status = demo.wait();
        EXPECT_EQ(status, 0) << demo.output;  // it ended by itself, the update done
        // Once the mouse waits to pair, the window says that it closes after.
        EXPECT_NE(demo.output.find(LoadText("IDS_CLOSE_AFTER_PAIRING"), sent), std::string::npos) << demo.output;
        EXPECT_NE(FindInOrder(demo.output, kAccount), std::string::npos) << demo.output;
        for (const char* check : kChecks)
            EXPECT_NE(demo.output.find(std::string("Demo: ") + check + ": yes"), std::string::npos) << check;
    }
}

// A damaged mouse image (random bytes) beside the demo's other images, in the
// folder given with -forcedir=: the run ends in its error state, and the
// program ends by itself after the countdown with a failure status, also
// when the receiver reports the mouse paired again during the countdown (that
// news once held every close for good); a termination request during the
// countdown ends it at once, never remembered for later.
TEST(Program, ADamagedMouseImageEndsTheProgramAfterTheCountdownOrAtOnceOnRequest)
{
    TestBundle bundle;
    const std::filesystem::path demoImages =
        std::filesystem::path(UPDATER_PROGRAM).parent_path() / "DemoResources" / "firmware";
    for (const bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "a termination request in the countdown" : "the countdown");
        TempHome home, folder;
        for (const char* name : {"RQI0104_B0019_gaming_cc2543.dfu", "RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin.hex",
                                 "RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin.pkcs1"})
            std::filesystem::copy_file(demoImages / name, std::filesystem::path(folder.path) / name);
        std::mt19937 random(48);
        std::string damaged(16 * 1024, '\0');
        for (char& byte : damaged)
            byte = static_cast<char>(random());
        std::ofstream(folder.path + "/MPM01_B0023.dfu", std::ios::binary) << damaged;
        Program demo({UPDATER_PROGRAM, "--demo", "--no-window", "-forcedir=" + folder.path}, home.path);
        ASSERT_TRUE(demo.started());
        if (terminate) {
            ASSERT_TRUE(demo.readUntil("Demo: the update failed", 0, 150)) << demo.output;
            const std::size_t asked = demo.output.size();
            demo.signal(SIGTERM);
            const int status = demo.wait(60);
            EXPECT_TRUE(status > 0 && status < 128) << status << "\n" << demo.output;
            EXPECT_EQ(demo.output.find(LoadText("IDS_CLOSE_AFTER_UPDATE"), asked), std::string::npos) << demo.output;
        } else {
            const int status = demo.wait(150);
            EXPECT_TRUE(status > 0 && status < 128) << status << "\n" << demo.output;
            EXPECT_NE(demo.output.find("Demo: the update failed"), std::string::npos) << demo.output;
        }
    }
}

// The mouse's main image cut short (to 8,000 bytes) or with its last byte
// changed, beside the demo's other images: the mouse's update fails after
// the mouse was unpaired for the receiver's update, and the mouse is left in
// its bootloader, which cannot pair. The error says where the mouse is, names
// the image as the file to replace before a new run (with the same folder it
// would fail the same way), and never asks for the pairing; the mouse is not
// paired again. (A termination request then ends the countdown at once.)
TEST(Program, AMouseLeftInItsBootloaderIsNeverAskedToPair)
{
    TestBundle bundle;
    const std::filesystem::path demoImages =
        std::filesystem::path(UPDATER_PROGRAM).parent_path() / "DemoResources" / "firmware";
    struct Run {
        const char* name;
        TempHome home, folder;
        std::unique_ptr<Program> demo;
    };
    Run runs[] = {{"cut to 8,000 bytes", {}, {}, nullptr}, {"its last byte changed", {}, {}, nullptr}};
    for (Run& run : runs) {
        for (const auto& file : std::filesystem::directory_iterator(demoImages))
            std::filesystem::copy_file(file.path(), std::filesystem::path(run.folder.path) / file.path().filename());
        const std::string image = run.folder.path + "/MPM01_B0023.dfu";
        std::string bytes;
        {
            std::ifstream in(image, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ASSERT_GT(bytes.size(), 8000u);
        if (&run == &runs[0])
            bytes.resize(8000);
        else
            bytes.back() = static_cast<char>(bytes.back() ^ 0xFF);
        std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
        // Both at once: each waits for its simulated devices.
        run.demo = std::make_unique<Program>(
            std::vector<std::string>{UPDATER_PROGRAM, "--demo", "--no-window", "-forcedir=" + run.folder.path},
            run.home.path);
        ASSERT_TRUE(run.demo->started());
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.name);
        Program& demo = *run.demo;
        std::string mouseLine = LoadText("IDS_MOUSE_LEFT_IN_BOOTLOADER_BAD_IMAGE");
        mouseLine.replace(mouseLine.find("%%FILE%%"), 8, run.folder.path + "/MPM01_B0023.dfu");
        ASSERT_TRUE(demo.readUntil(mouseLine, 0, 150)) << demo.output;
        demo.signal(SIGTERM);
        const int status = demo.wait(60);
        EXPECT_EQ(status, 1) << demo.output;
        EXPECT_NE(demo.output.find("Demo: the update failed"), std::string::npos) << demo.output;
        EXPECT_EQ(demo.output.find(LoadText("IDS_PAIR_TAMBER")), std::string::npos) << demo.output;
        EXPECT_NE(demo.output.find("Demo: the mouse is paired again: no"), std::string::npos) << demo.output;
    }
}

// -forcedir= with the demo's images as a user would copy them: the
// receiver's signature cut to 255 or 100 bytes (the other kind's image left
// out) is refused before the mouse is unpaired, named with its size, and the
// mouse stays paired; the folder with both receiver images and an older
// (here damaged) mouse image beside this update's gives the receiver the
// image of its kind and the mouse this update's: every check holds.
TEST(Program, TheDemosImagesInAFolderGiveEachDeviceItsOwnImageOrAreRefusedBeforeTheUnpair)
{
    TestBundle bundle;
    const std::filesystem::path demoImages =
        std::filesystem::path(UPDATER_PROGRAM).parent_path() / "DemoResources" / "firmware";
    const std::string signature = "RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin.pkcs1";
    struct Run {
        std::size_t signatureSize;  // 0: the whole folder, and an older mouse image
        TempHome home, folder;
        std::unique_ptr<Program> demo;
    };
    Run runs[] = {{255, {}, {}, nullptr}, {100, {}, {}, nullptr}, {0, {}, {}, nullptr}};
    for (Run& run : runs) {
        const std::filesystem::path folder(run.folder.path);
        for (const auto& file : std::filesystem::directory_iterator(demoImages))
            std::filesystem::copy_file(file.path(), folder / file.path().filename());
        if (run.signatureSize != 0) {
            std::filesystem::remove(folder / "RQR3903_B0035_BOT03.01_B0008_PID5D07_Pebbrin.hex");
            std::filesystem::resize_file(folder / signature, run.signatureSize);
        } else {
            std::string bytes;
            {
                std::ifstream in(folder / "MPM01_B0023.dfu", std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            ASSERT_FALSE(bytes.empty());
            bytes.back() = static_cast<char>(bytes.back() ^ 0xFF);
            std::ofstream(folder / "MPM01_B0022.dfu", std::ios::binary) << bytes;
        }
        // All at once: each waits for its simulated devices.
        run.demo = std::make_unique<Program>(
            std::vector<std::string>{UPDATER_PROGRAM, "--demo", "--no-window", "-forcedir=" + run.folder.path},
            run.home.path);
        ASSERT_TRUE(run.demo->started());
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.signatureSize);
        Program& demo = *run.demo;
        if (run.signatureSize == 0) {
            EXPECT_EQ(demo.wait(), 0) << demo.output;
            for (const char* check : kChecks)
                EXPECT_NE(demo.output.find(std::string("Demo: ") + check + ": yes"), std::string::npos) << check;
            continue;
        }
        ASSERT_TRUE(demo.readUntil("Demo: the update failed", 0, 150)) << demo.output;
        demo.signal(SIGTERM);
        EXPECT_EQ(demo.wait(60), 1) << demo.output;
        EXPECT_NE(demo.output.find(LoadText("IDS_SIGNATURE_TOO_SHORT") + " " + run.folder.path + "/" + signature +
                                   " (" + std::to_string(run.signatureSize) + " of 256 bytes)"),
                  std::string::npos)
            << demo.output;
        EXPECT_EQ(demo.output.find("Demo: the mouse was unpaired"), std::string::npos) << demo.output;
        EXPECT_EQ(demo.output.find(LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER")), std::string::npos) << demo.output;
        EXPECT_NE(demo.output.find("Demo: the mouse is paired again: yes"), std::string::npos) << demo.output;
    }
}

// The Intel HEX text with data byte 3 of its record `record` (counted from
// 0) changed and that record's checksum made right again.
std::string WithADataByteChanged(std::string text, std::size_t record)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i <= record && at != std::string::npos; ++i)
        at = text.find(':', i == 0 ? 0 : at + 1);
    const std::size_t end = at == std::string::npos ? at : text.find('\r', at);
    if (end == std::string::npos)
        return text;
    std::vector<unsigned> bytes;
    for (std::size_t i = at + 1; i + 1 < end; i += 2)
        bytes.push_back(static_cast<unsigned>(std::stoul(text.substr(i, 2), nullptr, 16)));
    bytes[4 + 3] ^= 0x01;
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        sum += bytes[i];
    bytes.back() = (0x100 - (sum & 0xFF)) & 0xFF;
    std::string line = ":";
    for (const unsigned byte : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        line += hex;
    }
    return text.replace(at, end - at, line);
}

// The demo's images as a user would copy them into `folder`, the receiver's
// signed image with one payload byte changed (its HEX record's checksum made
// right again): the files pass the check; the receiver's bootloader refuses
// the image at its end.
void CopyTheDemosImagesWithAReceiverImageItsBootloaderRefuses(const std::string& folder)
{
    const std::filesystem::path demoImages =
        std::filesystem::path(UPDATER_PROGRAM).parent_path() / "DemoResources" / "firmware";
    for (const auto& file : std::filesystem::directory_iterator(demoImages))
        std::filesystem::copy_file(file.path(), std::filesystem::path(folder) / file.path().filename());
    const std::string hex = folder + "/RQR3904_B0036_BOT03.02_B0009_PID5D07_Pebbrin.hex";
    std::string text;
    {
        std::ifstream in(hex, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string damaged = WithADataByteChanged(text, 10);
    ASSERT_NE(damaged, text);
    ASSERT_EQ(damaged.size(), text.size());
    std::ofstream(hex, std::ios::binary | std::ios::trunc) << damaged;
}

// The demo's images in the folder given with -forcedir=, the receiver's
// signed image one that its bootloader refuses: the mouse is unpaired and the
// image written; the receiver's bootloader refuses it at its end, and the
// run ends in the receiver's error with a failure status, never "up to
// date", while the demo's own check says that the receiver does not run the
// new firmware.
TEST(Program, AReceiverImageItsBootloaderRefusesIsNeverReportedUpToDate)
{
    TestBundle bundle;
    TempHome home, folder;
    ASSERT_NO_FATAL_FAILURE(CopyTheDemosImagesWithAReceiverImageItsBootloaderRefuses(folder.path));
    Program demo({UPDATER_PROGRAM, "--demo", "--no-window", "-forcedir=" + folder.path}, home.path);
    ASSERT_TRUE(demo.started());
    EXPECT_EQ(demo.wait(150), 1) << demo.output;
    EXPECT_NE(demo.output.find("Demo: the mouse was unpaired; the receiver's update starts"), std::string::npos)
        << demo.output;
    EXPECT_NE(demo.output.find("Demo: the update failed"), std::string::npos) << demo.output;
    EXPECT_EQ(demo.output.find(LoadText("IDS_UP_TO_DATE")), std::string::npos) << demo.output;
    EXPECT_EQ(demo.output.find("is up to date"), std::string::npos) << demo.output;
    EXPECT_NE(demo.output.find("Demo: the receiver runs the new firmware: no"), std::string::npos) << demo.output;
}

// A demo whose receiver update failed (its bootloader refused the image):
// the receiver library's engine log of the run, with the library's word on
// the failure, is in the test process's traces folder (DEVIO_XLOG_DIR), which
// stays when the test process fails (tests/run-test.sh), rather than in a
// temporary home gone with the test.
TEST(Program, AFailedDemosReceiverLibraryLogStaysWithTheTestsTraces)
{
    const char* traces = std::getenv("DEVIO_XLOG_DIR");
    if (!traces || !*traces)
        GTEST_SKIP() << "no traces folder (DEVIO_XLOG_DIR): ctest runs the tests with one";
    TestBundle bundle;
    TempHome home, folder;
    ASSERT_NO_FATAL_FAILURE(CopyTheDemosImagesWithAReceiverImageItsBootloaderRefuses(folder.path));
    Program demo({UPDATER_PROGRAM, "--demo", "--no-window", "-forcedir=" + folder.path}, home.path);
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.readUntil("Demo: the update failed", 0, 150)) << demo.output;
    demo.signal(SIGTERM);  // the error's countdown ends at once
    EXPECT_EQ(demo.wait(60), 1) << demo.output;
    const std::filesystem::path log = std::filesystem::path(home.path) / "Library/Logs/Korvaine/Ambrel/EngineLog.txt";
    std::error_code ec;
    const std::string kept = std::filesystem::canonical(log, ec).string();
    ASSERT_FALSE(ec) << log << ": " << ec.message();
    EXPECT_EQ(kept.rfind(std::filesystem::canonical(traces).string() + "/", 0), 0u) << kept;
    std::ifstream in(kept);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("The bootloader came back: it did not take the image"), std::string::npos) << text;
}

// -faildongle=1: the injected failure starts the receiver's update again
// while the library's update still runs, and the new start is refused. The
// error says only that the update goes on (never that the receiver runs its
// bootloader); the update completes, the receiver comes back with its new
// firmware during the countdown, its pairing lock opens and the error says
// so: the mouse pairs again. (A failure injected with the update's very last
// step may find the update ended; the run then goes on without the error.)
TEST(Program, AReceiverUpdateStartedAgainWhileItRunsEndsWithTheMousePaired)
{
    TestBundle bundle;
    TempHome home;
    Program demo({UPDATER_PROGRAM, "--demo", "--no-window", "-faildongle=1"}, home.path);
    ASSERT_TRUE(demo.started());
    const int status = demo.wait();
    for (const char* check : kChecks)
        EXPECT_NE(demo.output.find(std::string("Demo: ") + check + ": yes"), std::string::npos) << check;
    if (demo.output.find("Demo: the update failed") == std::string::npos) {
        EXPECT_EQ(status, 0) << demo.output;
        return;
    }
    EXPECT_EQ(status, 1) << demo.output;
    EXPECT_NE(FindInOrder(demo.output, {LoadText("IDS_RECEIVER_UPDATE_STILL_RUNNING"),
                                        LoadText("IDS_RECEIVER_RUNS_AGAIN"), LoadText("IDS_PAIR_TAMBER")}),
              std::string::npos)
        << demo.output;
    EXPECT_EQ(demo.output.find(LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER")), std::string::npos) << demo.output;
}

// -faildongle=1 with a request to end the program while the mouse is
// flashed (Ctrl-C, or a termination request): the request is remembered; the
// injected failure ends the run in its error state while the receiver's
// flash goes on, and after it the remembered close waits there, as in the
// pairing state, for the receiver back with its firmware and the mouse this
// run unpaired to pair, or for the countdown's end, as the error says: the
// mouse is paired again. (A failure injected with the update's very last
// step may find the update ended; the run then finishes paired.)
TEST(Program, ARequestToEndBeforeAnInjectedReceiverFailureWaitsForTheMouseToPair)
{
    TestBundle bundle;
    struct Run {
        int signal;
        TempHome home;
        std::unique_ptr<Program> demo;
    };
    Run runs[] = {{SIGINT, {}, nullptr}, {SIGTERM, {}, nullptr}};
    for (Run& run : runs) {
        // Both at once: each waits for its simulated devices.
        run.demo = std::make_unique<Program>(
            std::vector<std::string>{UPDATER_PROGRAM, "--demo", "--no-window", "-faildongle=1"}, run.home.path);
        ASSERT_TRUE(run.demo->started());
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.signal);
        Program& demo = *run.demo;
        ASSERT_TRUE(demo.readUntil(LoadText("IDS_DFU_UPDATING"))) << demo.output;
        const std::size_t sent = demo.output.size();
        demo.signal(run.signal);
        ASSERT_TRUE(demo.readUntil(LoadText("IDS_CLOSE_AFTER_UPDATE"), sent)) << demo.output;
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.signal);
        Program& demo = *run.demo;
        const int status = demo.wait();
        for (const char* check : kChecks)
            EXPECT_NE(demo.output.find(std::string("Demo: ") + check + ": yes"), std::string::npos) << demo.output;
        if (demo.output.find("Demo: the update failed") == std::string::npos) {
            EXPECT_EQ(status, 0) << demo.output;
            continue;
        }
        EXPECT_EQ(status, 1) << demo.output;
        EXPECT_NE(FindInOrder(demo.output, {"Demo: the update failed", LoadText("IDS_CLOSE_AFTER_PAIRING_IN_ERROR")}),
                  std::string::npos)
            << demo.output;
    }
}

// The terminal the program runs in is closed while the mouse is flashed: the
// hang-up does not end it, nor do its writes to the terminal that is gone;
// it ends by itself once the update has ended.
TEST(Program, AClosedTerminalDoesNotEndTheRun)
{
    TestBundle bundle;
    TempHome home;
    Program demo({UPDATER_PROGRAM, "--demo", "--no-window"}, home.path, {}, true);
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.readUntil(LoadText("IDS_DFU_UPDATING"))) << demo.output;
    demo.hangUp();
    const int status = demo.wait();
    EXPECT_TRUE(status >= 0 && status < 128) << status;
}

// Another updater holds the lock (in the runtime folder): the program says
// that an update is already running and ends with 1 before it looks for a
// device.
TEST(Program, ASecondUpdaterSaysThatAnUpdateIsRunningAndEnds)
{
    TestBundle bundle;
    UpdaterRunning first;
    ASSERT_TRUE(first.held);
    TempHome home;
    Program second({UPDATER_PROGRAM, "--no-window"}, home.path);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(second.readUntil("An update is already running", 0, 10)) << second.output;
    EXPECT_EQ(second.wait(), 1) << second.output;
    EXPECT_EQ(second.output.find(LoadText("IDS_CHECK_FW_VERSION")), std::string::npos) << second.output;
}

// Another updater runs over the same home folder from another session (its
// own runtime folder, or none and another TMPDIR): the program says that an
// update is already running, naming the lock beside the user defaults, and
// ends with 1 before it looks for a device or reads the user defaults.
TEST(Program, ASecondUpdaterOverTheSameHomeFolderEndsWhateverTheEnvironmentSays)
{
    TestBundle bundle;
    TempHome home;
    UpdaterRunning first(home.path);
    ASSERT_TRUE(first.held);
    const std::string homeLock = home.path + "/Library/Preferences/q620-updater.lock";
    TempHome otherRuntime;
    struct Case {
        const char* what;
        const char* runtime;  // null: unset
        const char* tmp;
    } cases[] = {
        {"another runtime folder", otherRuntime.path.c_str(), nullptr},
        {"no runtime folder, another TMPDIR", nullptr, otherRuntime.path.c_str()},
    };
    const char* testTmp = std::getenv("TMPDIR");
    const std::string keptTmp = testTmp ? testTmp : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime, 1) : ::unsetenv("XDG_RUNTIME_DIR");
        c.tmp ? ::setenv("TMPDIR", c.tmp, 1) : ::unsetenv("TMPDIR");
        Program second({UPDATER_PROGRAM, "--no-window"}, home.path);
        testTmp ? ::setenv("TMPDIR", keptTmp.c_str(), 1) : ::unsetenv("TMPDIR");
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait(), 1) << second.output;
        EXPECT_EQ(second.output,
                  "An update is already running (" + homeLock + ": held by another updater): this updater ends.\n");
    }
}

// Without a runtime folder the user's lock is in the shared temporary folder,
// where another user may have made a file under its name first. This user
// cannot remove it there (the folder is sticky), so the program names a way
// that works: a temporary folder of this user's own. Followed, it gets past
// that file (to the home folder's lock, held here by another updater).
TEST(Program, ALockFileThisUserCannotRemoveIsNamedWithAWayThatWorks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root starts the program as another user";
    const uid_t user = 65534;
    // A folder every user can reach: the temporary folder's, else /tmp's.
    std::string base = MakeTempFolder();
    for (std::filesystem::path p = base; p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.parent_path().c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            std::filesystem::remove_all(base);
            base = "/tmp/q620-updater-test-XXXXXX";
            ASSERT_NE(::mkdtemp(base.data()), nullptr);
            break;
        }
    }
    struct Removed {
        std::string path;
        ~Removed()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removed{base};
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    // The shared folder, and the user's own home and temporary folders.
    const std::string shared = base + "/shared", home = base + "/home", own = base + "/own";
    const std::string preferences = home + "/Library/Preferences";
    std::filesystem::create_directories(preferences);
    std::filesystem::create_directory(shared);
    std::filesystem::create_directory(own);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (const std::string& mine : {home, home + "/Library", preferences, own})
        ASSERT_EQ(::chown(mine.c_str(), user, user), 0) << mine;
    const std::string userLock = shared + "/q620-updater-" + std::to_string(user) + ".lock";
    const std::string homeLock = preferences + "/q620-updater.lock";
    // The home folder's lock, the user's own file, held by another updater.
    const int held = ::open(homeLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::fchown(held, user, user), 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{held};

    const char* testTmp = std::getenv("TMPDIR");
    const std::string keptTmp = testTmp ? testTmp : "";
    const auto run = [&](const std::string& tmp) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        auto program =
            std::make_unique<Program>(std::vector<std::string>{UPDATER_PROGRAM, "--no-window"}, home,
                                      std::vector<std::string>{"XDG_RUNTIME_DIR", "DEVIO_XLOG_DIR"}, false, user);
        testTmp ? ::setenv("TMPDIR", keptTmp.c_str(), 1) : ::unsetenv("TMPDIR");
        return program;
    };
    // Another user's file: one this user may not open, one it may.
    struct Case {
        mode_t mode;
        const char* reason;
    } cases[] = {{0644, "this user may not open it"}, {0666, "it belongs to another user"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::error_code ec;
        std::filesystem::remove(userLock, ec);
        const int fd = ::open(userLock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, c.mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, c.mode), 0);
        ::close(fd);
        auto program = run(shared);
        ASSERT_TRUE(program->started());
        const int status = program->wait();
        if (program->output.find("not started as user") != std::string::npos)
            GTEST_SKIP() << "the program cannot be started as user " << user << " here";
        EXPECT_EQ(status, 1) << program->output;
        EXPECT_NE(program->output.find("(" + userLock + ": " + c.reason + ")"), std::string::npos) << program->output;
        EXPECT_EQ(program->output.find("If no updater is running, remove"), std::string::npos) << program->output;
        EXPECT_NE(program->output.find("This user cannot remove " + userLock +
                                       " (it belongs to another user, in a folder shared with other users). "
                                       "Start the updater with TMPDIR set to a folder of this user's own"),
                  std::string::npos)
            << program->output;
        // Followed.
        auto followed = run(own);
        ASSERT_TRUE(followed->started());
        EXPECT_EQ(followed->wait(), 1) << followed->output;
        EXPECT_EQ(followed->output,
                  "An update is already running (" + homeLock + ": held by another updater): this updater ends.\n");
    }
}

// --help and -h print the usage and end with 0, before anything else; an
// unknown option is named on standard error and the program goes on (here to
// the lock another updater holds).
TEST(Program, HelpPrintsTheUsageAndAnUnknownOptionIsNamed)
{
    TestBundle bundle;
    UpdaterRunning first;
    ASSERT_TRUE(first.held);
    for (const char* help : {"--help", "-h"}) {
        TempHome home;
        Program program({UPDATER_PROGRAM, help, "--no-window"}, home.path);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.wait(), 0) << program.output;
        EXPECT_EQ(program.output.rfind("Usage: q620-updater", 0), 0u) << program.output;
        EXPECT_NE(program.output.find("  -forcedir=FOLDER"), std::string::npos) << program.output;
        EXPECT_EQ(program.output.find("already running"), std::string::npos) << program.output;
    }
    TempHome home;
    Program program({UPDATER_PROGRAM, "--no-window", "--bogus"}, home.path);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(), 1) << program.output;
    EXPECT_EQ(program.output.rfind("Unknown option ignored: --bogus", 0), 0u) << program.output;
    EXPECT_NE(program.output.find("An update is already running"), std::string::npos) << program.output;
}

// Options whose value cannot be used are named like an unknown option; an
// empty -forcedir= ends the program (status 1) before it looks for a device,
// as a folder that does not exist ends the update.
TEST(Program, OptionsWhoseValueCannotBeUsedAreNamed)
{
    TestBundle bundle;
    UpdaterRunning first;
    ASSERT_TRUE(first.held);
    {
        TempHome home;
        Program program({UPDATER_PROGRAM, "--no-window", "-failmouse=abc", "-faildongle="}, home.path);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.wait(), 1) << program.output;
        EXPECT_NE(FindInOrder(program.output, {"Option ignored: -failmouse=abc: not a whole number",
                                               "Option ignored: -faildongle=: no number after the '='",
                                               "An update is already running"}),
                  std::string::npos)
            << program.output;
    }
    TempHome home;
    Program program({UPDATER_PROGRAM, "--no-window", "-forcedir="}, home.path);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(), 1) << program.output;
    EXPECT_EQ(program.output, "Option -forcedir= names no folder (--help lists the options): this updater ends.\n");
}

// A lock file the updater cannot take (here a FIFO under its name) is named,
// with what to do: remove it when no updater is running.
TEST(Program, ALockFileThatCannotBeTakenIsNamedWithWhatToDo)
{
    TestBundle bundle;
    TempHome runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    const std::string lockFile = UpdaterLock::Path();
    ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0);
    TempHome home;
    Program program({UPDATER_PROGRAM, "--no-window"}, home.path);
    ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(30), 1) << program.output;
    EXPECT_NE(program.output.find(lockFile + ": it is not a regular file"), std::string::npos) << program.output;
    EXPECT_NE(program.output.find("If no updater is running, remove " + lockFile + " and start the updater again."),
              std::string::npos)
        << program.output;
    EXPECT_EQ(program.output.find(LoadText("IDS_CHECK_FW_VERSION")), std::string::npos) << program.output;
}

// Without a home folder to keep logs in (HOME missing, a file, or its
// Library a file) the program says once, in the user's words, that no log
// file is kept and where it would have been; none of the libraries' own lines
// about it reach the terminal, and a missing home folder is never made.
TEST(Program, WithoutAHomeForLogsTheProgramSaysOnceThatNoLogFileIsKept)
{
    TestBundle bundle;
    TempHome base;
    const std::string missing = base.path + "/missing-home";
    const std::string aFile = base.path + "/a-file";
    const std::string libraryAFile = base.path + "/library-a-file";
    std::ofstream(aFile) << "x";
    std::filesystem::create_directory(libraryAFile);
    std::ofstream(libraryAFile + "/Library") << "x";
    struct Case {
        std::string home;
        std::string why;
    } cases[] = {
        {missing, "the home folder " + missing + " does not exist"},
        {aFile, "the home folder " + aFile + " is not a folder"},
        {libraryAFile, "the folder " + libraryAFile + "/Library/Logs cannot be made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        // The libraries' logs go under HOME, as outside the tests.
        Program demo({UPDATER_PROGRAM, "--demo", "--no-window"}, c.home, {"DEVIO_XLOG_DIR"});
        ASSERT_TRUE(demo.started());
        // The first runs to its end; the others until both libraries have
        // started and found the devices.
        if (c.home == missing)
            EXPECT_EQ(demo.wait(), 0) << demo.output;
        else
            EXPECT_TRUE(demo.readUntil(LoadText("IDS_DFU_PUSH_START"))) << demo.output;
        const std::string said = "No log file is kept: " + c.why;
        const std::size_t at = demo.output.find(said);
        EXPECT_NE(at, std::string::npos) << demo.output;
        EXPECT_EQ(demo.output.find("No log file is kept", at + 1), std::string::npos) << demo.output;  // once
        EXPECT_NE(demo.output.find("The logs would be in " + c.home + "/Library/Logs."), std::string::npos)
            << demo.output;
        for (const char* internal : {"getLogPath", "openLogFile", "xLogInit", "Could not", "engine log"})
            EXPECT_EQ(demo.output.find(internal), std::string::npos) << internal << "\n" << demo.output;
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

// The demo's simulated devices have cross-process locks of their own: another
// process that holds the locks of the real mouse and receiver (it talks to
// them, or waits on a silent one) does not hold the demo up. Needs an IPC
// namespace of the test's own, so that the locks held here hold up no other
// test.
TEST(Program, TheDemoNeverWaitsOnTheLocksOfRealDevices)
{
    if (::unshare(CLONE_NEWIPC) != 0)
        GTEST_SKIP() << "no IPC namespace of the test's own: " << std::strerror(errno);
    TestBundle bundle;
    // The names of the real devices' locks: the mouse by its product IDs, the
    // receiver (and the mouse behind it) by its USB location, the first root
    // port's as the demo's receiver has it.
    std::vector<std::unique_ptr<NamedMutex>> held;
    for (const char* name : {"devio_0x5a20", "devio_0x5a21", "USB_Receiver@14010000"}) {
        held.push_back(std::make_unique<NamedMutex>(name, true));
        ASSERT_TRUE(held.back()->has_semaphore()) << name;
    }
    TempHome home;
    Program demo({UPDATER_PROGRAM, "--demo", "--no-window"}, home.path);
    ASSERT_TRUE(demo.started());
    EXPECT_EQ(demo.wait(60), 0) << demo.output;
    for (const char* check : kChecks)
        EXPECT_NE(demo.output.find(std::string("Demo: ") + check + ": yes"), std::string::npos) << check;
}

// The demo takes no lock (its devices are its own): it runs beside an updater.
TEST(Program, WithoutADisplayTheProgramSaysSoAndRunsInTheTerminal)
{
    TestBundle bundle;
    TempHome home;
    UpdaterRunning updater;
    ASSERT_TRUE(updater.held);
    Program demo({UPDATER_PROGRAM, "--demo"}, home.path, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.readUntil("No display could be opened: the updater runs in the terminal.")) << demo.output;
    EXPECT_TRUE(demo.readUntil(LoadText("IDS_DFU_PUSH_START"))) << demo.output;
}

}  // namespace
}  // namespace updater_test
