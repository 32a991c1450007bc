// The demo in the real window (the GTK front end, on a display): it runs the
// whole simulated update, waits for Close and prints its checks only then, so
// the window's last line says so; its account of the run reaches a pipe as
// each step begins.
#include <gtkmm.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppText.h"
#include "CDevio.h"
#include "Demo.h"
#include "NamedMutex.h"
#include "ProgramRun.h"
#include "RunWindow.h"
#include "TestBundle.h"
#include "platform/AppKit/gtk/GtkBackend.h"
#include "platform/hid/Backend.h"

namespace {

using platform::appkit::GtkBackend;

TEST(DemoInTheWindow, TheLastLineSaysTheChecksComeOnceTheWindowIsClosed)
{
    auto gtk = GtkBackend::Create();
    if (!gtk)
        GTEST_SKIP() << "no display";
    platform::appkit::SetBackend(gtk);
    std::string told;
    std::string lastLine;
    int status = -1;
    // The simulated devices' locks: the demo's names after this process's own
    // start (which its lock folders go with), that start back after the demo.
    const std::string lockNames = NamedMutex::name_prefix();
    {
        q620demo::Demo demo(
            DEMO_RESOURCES, [&](const std::string& line) { told += line + "\n"; }, true);
        EXPECT_EQ(NamedMutex::name_prefix(), lockNames + q620demo::Demo::kLockNamePrefix);
        platform::appkit::SetMainInterface(&LoadMainWindow);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        status = updater_test::RunApplicationDriven(0.05, [&] {
            auto* delegate = dynamic_cast<AppDelegate*>(NSApplication::sharedApplication().delegate());
            Gtk::Window* window = delegate ? gtk->gtkWindow(*delegate->mainWindow) : nullptr;
            const bool finished = delegate && delegate->dfu && delegate->dfu->view().state == DFU_STATE_FINISHED;
            if (window && finished) {
                auto* label = dynamic_cast<Gtk::Label*>(GtkBackend::FindWidget(*window, "countdownLabel"));
                lastLine = label ? label->get_text().raw() : "(no label)";
                window->close();
            } else if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "the demo did not finish: " << told;
                if (delegate)
                    delegate->mainWindow->orderOut(nullptr);
                NSApplication::sharedApplication().terminate(nullptr);
            }
        });
        platform::appkit::SetMainInterface(nullptr);
        platform::appkit::SetBackend(nullptr);
        gtk.reset();
        devio::cdevio.shutdown();
        std::FILE* checks = std::tmpfile();
        ASSERT_NE(checks, nullptr);
        status = demo.finish(status, checks);
        std::fclose(checks);
    }
    platform::hid::SetBackend(nullptr);
    EXPECT_EQ(NamedMutex::name_prefix(), lockNames);
    EXPECT_EQ(lastLine, q620demo::Demo::kFinishedInWindow);
    EXPECT_EQ(status, 0) << told;
    EXPECT_NE(told.find("Demo: the receiver's image is in"), std::string::npos) << told;
}

// The program's own account beside the window, on standard output: through
// a pipe (`| tee`, a CI log) each line comes as its step begins, not when the
// program ends. The window waits for Close at the end, so every line is read
// while the program runs, the last one the window's own (the checks come once
// it is closed); closing it then prints the checks.
TEST(DemoInTheWindow, TheProgramTellsEachStepThroughAPipeAsItBegins)
{
    updater_test::TempHome home;
    updater_test::Program demo({UPDATER_PROGRAM, "--demo"}, home.path);
    ASSERT_TRUE(demo.started());
    const std::vector<std::string> account = {"Demo: found the mouse (outdated)",
                                              "Demo: the mouse's bootloader is up; its main image is sent",
                                              "Demo: the mouse was unpaired; the receiver's update starts",
                                              "Demo: the receiver's image is in",
                                              "Demo: the mouse is paired again",
                                              q620demo::Demo::kFinishedInWindow};
    std::size_t at = 0;
    for (std::size_t i = 0; i < account.size(); ++i) {
        if (demo.output.find("No display could be opened") != std::string::npos)
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(demo.readUntil(account[i], at, 90)) << "not yet told: " << account[i] << "\n" << demo.output;
        at = demo.output.find(account[i], at);
        // Told as its step began: Start is pressed a second after the mouse
        // was found, so the mouse's update is not told yet.
        if (i == 0) {
            EXPECT_EQ(demo.output.find(account[1]), std::string::npos) << demo.output;
        }
    }
    demo.signal(SIGTERM);  // the window's close box, once the run has finished
    EXPECT_EQ(demo.wait(60), 0) << demo.output;
    EXPECT_NE(demo.output.find("Demo: the mouse is paired again: yes", at), std::string::npos) << demo.output;
}

// The program's demo in the window with every transfer of the mouse's
// images failing (-failmouse=5), and Ctrl-C while the mouse's image is sent:
// the close is remembered, and the run ends in its error state with the
// mouse in its bootloader, unpaired. The window shows that error for the
// whole countdown (ten 1-second ticks) and only then closes; the error's
// last words go to standard output too, since the window takes its text
// with it.
TEST(DemoInTheWindow, ACloseDuringTheMouseTransferLeavesItsErrorOnScreenForTheCountdown)
{
    updater_test::TestBundle bundle;  // the texts
    updater_test::TempHome home;
    updater_test::Program demo({UPDATER_PROGRAM, "--demo", "-failmouse=5"}, home.path);
    ASSERT_TRUE(demo.started());
    const std::string sending = "Demo: the mouse's bootloader is up; its main image is sent";
    const bool sent = demo.readUntil(sending, 0, 90);
    if (demo.output.find("No display could be opened") != std::string::npos)
        GTEST_SKIP() << "no display";
    ASSERT_TRUE(sent) << demo.output;
    demo.signal(SIGINT);
    const std::string failed = "Demo: the update failed";
    ASSERT_TRUE(demo.readUntil(failed, 0, 120)) << demo.output;
    const auto errorShown = std::chrono::steady_clock::now();
    EXPECT_EQ(demo.wait(60), 1) << demo.output;
    EXPECT_GE(std::chrono::steady_clock::now() - errorShown, std::chrono::seconds(8)) << demo.output;
    const std::string words = LoadText("IDS_UPDATE_NOT_COMPLETED") + "\n" + LoadText("IDS_MOUSE_LEFT_IN_BOOTLOADER");
    EXPECT_NE(demo.output.find(words, demo.output.find(failed)), std::string::npos) << demo.output;
}

}  // namespace
