// The demo in the real window (the GTK front end, on a display): it runs the
// whole simulated update, waits for Close and prints its checks only then, so
// the window's last line says so.
#include <gtkmm.h>

#include <chrono>
#include <cstdio>

#include "AppDelegate.h"
#include "CDevio.h"
#include "Demo.h"
#include "RunWindow.h"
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
    {
        q620demo::Demo demo(
            DEMO_RESOURCES, [&](const std::string& line) { told += line + "\n"; }, true);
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
    EXPECT_EQ(lastLine, q620demo::Demo::kFinishedInWindow);
    EXPECT_EQ(status, 0) << told;
    EXPECT_NE(told.find("Demo: the receiver's image is in"), std::string::npos) << told;
}

}  // namespace
