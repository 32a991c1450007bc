// The real window (the GTK front end, on a display; under Xvfb in CI) over the
// simulated world: the program's interface run by NSApplicationMain, its
// widgets found by their outlet names, clicked and closed as a user would.
#include <gtkmm.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <signal.h>

#include "RunWindow.h"
#include "WorldFixture.h"
#include "platform/AppKit/TerminationSignals.h"
#include "platform/AppKit/gtk/GtkBackend.h"

namespace updater_test {
namespace {

using platform::appkit::GtkBackend;

// The controller, noting that OnClose ran.
class WatchedDlg : public CQ620DFUDlg {
public:
    WatchedDlg(std::weak_ptr<AppDelegate> owner, const Settings& settings, bool& closed)
        : CQ620DFUDlg(std::move(owner), settings, std::make_unique<cReceiverDFU>()), closed_(closed)
    {}
    void OnClose() override
    {
        closed_ = true;
        CQ620DFUDlg::OnClose();
    }

private:
    bool& closed_;
};

// Renders `widget` as it is drawn now (its paintable, into a texture), saves
// it as a PNG in the log folder and tells whether it shows something.
::testing::AssertionResult Screenshot(Gtk::Widget& widget, const std::string& file)
{
    const int width = widget.get_width();
    const int height = widget.get_height();
    if (width <= 0 || height <= 0)
        return ::testing::AssertionFailure() << file << ": not laid out";
    GdkPaintable* paintable = gtk_widget_paintable_new(widget.gobj());
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    g_object_unref(paintable);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (!node)
        return ::testing::AssertionFailure() << file << ": nothing drawn";
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget.gobj()));
    const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
    gsk_render_node_unref(node);

    const char* logs = std::getenv("DEVIO_XLOG_DIR");
    const std::filesystem::path folder = logs && *logs ? logs : ".";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = (folder / file).string();
    const bool saved = gdk_texture_save_to_png(texture, path.c_str());
    const int textureWidth = gdk_texture_get_width(texture);
    const int textureHeight = gdk_texture_get_height(texture);
    std::vector<guint32> pixels(std::size_t(textureWidth) * std::size_t(textureHeight));
    gdk_texture_download(texture, reinterpret_cast<guchar*>(pixels.data()), std::size_t(textureWidth) * 4);
    g_object_unref(texture);
    if (!saved)
        return ::testing::AssertionFailure() << path << ": not saved";
    // Text and a picture draw many shades; a blank window has one or two.
    const std::set<guint32> colours(pixels.begin(), pixels.end());
    if (colours.size() < 16)
        return ::testing::AssertionFailure() << path << ": blank (" << colours.size() << " colours)";
    return ::testing::AssertionSuccess() << path;
}

class WindowTest : public WorldTest {
protected:
    // One step of what the user does: once `ready` holds, `act` runs (on the main thread).
    struct Step {
        std::string name;
        std::function<bool()> ready;
        std::function<void()> act;
    };

    void SetUp() override
    {
        WorldTest::SetUp();
        gtk = GtkBackend::Create();
        if (!gtk)
            GTEST_SKIP() << "no display";
        platform::appkit::SetBackend(gtk);
        // The receiver up to date and the mouse paired: the update of the mouse is the whole run.
        options.receiverFirmware = {0x39, 0x04, 0x0036, 0x0000, 0x03, 0x02};
        options.receiverRelease = 0x3904;
        // A main image long enough to watch the bar move.
        options.mouseLatency = sim::Millis(1);
        mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 200, 11);
    }
    void TearDown() override
    {
        WorldTest::TearDown();
        gtk.reset();
    }

    // Runs the program's interface through NSApplicationMain over the world;
    // the steps are taken in order as they become ready. When time runs out
    // the window is hidden and the application terminated.
    int runApplication(std::vector<Step> steps, double seconds = 60)
    {
        bundle.writeImages(mainImage, radioImage);
        world = std::make_unique<sim::UpdaterWorld>(options);
        AppDelegate::controllerFactory() = [this](std::weak_ptr<AppDelegate> owner) {
            delegate = owner.lock();
            return std::make_unique<WatchedDlg>(std::move(owner), settings, closed);
        };
        platform::appkit::SetMainInterface(&LoadMainWindow);
        std::size_t next = 0;
        bool gaveUp = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const int status = updater_test::RunApplicationDriven(0.01, [&] {
            if (next < steps.size() && steps[next].ready()) {
                steps[next++].act();
            } else if (!gaveUp && std::chrono::steady_clock::now() > end) {
                gaveUp = true;
                ADD_FAILURE() << "gave up waiting for: " << (next < steps.size() ? steps[next].name : "the end")
                              << " (states " << (delegate ? history() : "") << ")";
                if (delegate)
                    delegate->mainWindow->orderOut(nullptr);
                NSApplication::sharedApplication().terminate(nullptr);
            }
        });
        platform::appkit::SetMainInterface(nullptr);
        return status;
    }

    Gtk::Window* window() { return delegate ? gtk->gtkWindow(*delegate->mainWindow) : nullptr; }
    template <class W>
    W* widget(const char* outlet)
    {
        auto* w = window();
        return w ? dynamic_cast<W*>(GtkBackend::FindWidget(*w, outlet)) : nullptr;
    }
    std::string text(const char* outlet)
    {
        auto* label = widget<Gtk::Label>(outlet);
        return label ? label->get_text().raw() : "(no label)";
    }
    bool onScreen()
    {
        auto* w = window();
        return w && w->get_mapped() && w->get_width() > 0;
    }
    bool inState(DFU_STATE s) { return delegate && dlg().view().state == s; }
    // The window's natural height at its width: what it asks of the screen.
    int naturalHeight()
    {
        int minimum = 0, natural = 0, minimumBaseline = 0, naturalBaseline = 0;
        window()->measure(Gtk::Orientation::VERTICAL, window()->get_width(), minimum, natural, minimumBaseline,
                          naturalBaseline);
        return natural;
    }
    // The window fits a 768-pixel screen with room for a panel, and keeps
    // its height (hidden views keep their place); the device picture takes
    // at most half of it and is never shown larger than its source.
    void expectTheLayout(int& height)
    {
        const int now = naturalHeight();
        EXPECT_LE(now, 700);
        if (height == 0)
            height = now;
        EXPECT_EQ(now, height) << "the layout moved";
        EXPECT_LE(window()->get_height(), 700);
        auto* picture = widget<Gtk::Picture>("deviceImageView");
        ASSERT_NE(picture->get_paintable(), nullptr);
        EXPECT_LE(picture->get_height() * 2, window()->get_height());
        EXPECT_GT(picture->get_height(), 0);
        EXPECT_GE(picture->get_paintable()->get_intrinsic_height(), picture->get_height());
        EXPECT_LE(picture->get_paintable()->get_intrinsic_height(), 300);
    }
    // `condition`, once a frame was painted after it first held: the window
    // then shows (and a screenshot gets) what it was told by then.
    std::function<bool()> painted(std::function<bool()> condition)
    {
        auto mark = std::make_shared<std::optional<gint64>>();
        return [this, condition, mark] {
            if (!condition() || !onScreen())
                return false;
            const auto clock = window()->get_frame_clock();
            if (!clock)
                return false;
            const gint64 frame = clock->get_frame_counter();
            if (!*mark)
                *mark = frame;
            return frame > **mark;
        };
    }
    void click(const char* outlet)
    {
        auto* button = widget<Gtk::Button>(outlet);
        ASSERT_TRUE(button && button->get_visible() && button->get_sensitive()) << outlet;
        g_signal_emit_by_name(button->gobj(), "clicked");
    }
    // State 3 with the window on screen; Start is clicked.
    Step clickStartWhenOffered()
    {
        return {"Start offered", [&] { return inState(DFU_STATE_ASK_TO_START) && onScreen(); },
                [&] {
                    click("startButton");
                    EXPECT_EQ(dlg().view().state, DFU_STATE_NEXT_STEP);
                    EXPECT_FALSE(widget<Gtk::Button>("startButton")->get_visible());
                    EXPECT_FALSE(window()->get_deletable());
                }};
    }
    // The close box and the quit action while the mouse's image is sent: both refused.
    void expectClosingRefused()
    {
        window()->close();
        EXPECT_TRUE(window()->get_visible());
        EXPECT_TRUE(delegate->mainWindow->isVisible());
        gtk->application().activate_action("quit");
        EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
        EXPECT_FALSE(closed);
    }

    // While the mouse's image is sent, `ask` asks to close as a user does
    // outside the window's own controls, with no close box offered: the
    // close is refused, remembered and said in the window, the run goes on,
    // and the updater closes once the update has ended.
    void expectCloseRememberedUntilTheEnd(const std::function<void()>& ask)
    {
        bool asked = false;
        const int status = runApplication({
            clickStartWhenOffered(),
            {"the main image under way", [&] { return inState(DFU_STATE_SEND_MAIN_IMAGE); },
             [&] {
                 EXPECT_FALSE(window()->get_deletable());
                 ask();
                 asked = true;
                 EXPECT_TRUE(window()->get_visible());
                 EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
                 EXPECT_TRUE(dlg().closeRemembered());
                 const std::string shown = text("instructionsLabel");
                 EXPECT_NE(shown.find(LoadText("IDS_CLOSE_AFTER_UPDATE")), std::string::npos) << shown;
             }},
        });
        EXPECT_TRUE(asked);
        EXPECT_EQ(status, 0);  // it finished, then closed by itself
        EXPECT_TRUE(closed) << history();
        EXPECT_EQ(dlg().view().state, DFU_STATE_FINISHED) << history();
        EXPECT_TRUE(world->flashHolds({mainImage, radioImage}));
    }

    std::shared_ptr<GtkBackend> gtk;
    bool closed = false;
};

TEST_F(WindowTest, TheWindowFollowsTheUpdateAndClosesOnlyAtTheEnd)
{
    double firstFraction = 0;
    int height = 0;
    const int status = runApplication({
        {"state 3 on screen", painted([&] { return inState(DFU_STATE_ASK_TO_START); }),
         [&] {
             expectTheLayout(height);
             EXPECT_EQ(text("instructionsLabel"), LoadText("IDS_DFU_PUSH_START"));
             EXPECT_TRUE(widget<Gtk::Button>("startButton")->get_visible());
             EXPECT_FALSE(widget<Gtk::ProgressBar>("progressBar")->get_visible());
             EXPECT_TRUE(window()->get_deletable());
             EXPECT_NE(widget<Gtk::Picture>("deviceImageView")->get_paintable(), nullptr);
             // The release notes: one row, and a click selects nothing.
             auto* list = widget<Gtk::ListBox>("releaseNotesTableView");
             ASSERT_NE(list, nullptr);
             ASSERT_EQ(delegate->releaseNotes.size(), 1u);
             auto* row = list->get_row_at_index(0);
             ASSERT_NE(row, nullptr);
             EXPECT_EQ(list->get_row_at_index(1), nullptr);
             EXPECT_EQ(dynamic_cast<Gtk::Label*>(row->get_child())->get_text().raw(), delegate->releaseNotes[0]);
             EXPECT_EQ(list->get_selection_mode(), Gtk::SelectionMode::NONE);
             list->select_row(*row);
             EXPECT_EQ(list->get_selected_row(), nullptr);
             EXPECT_TRUE(Screenshot(*window(), "window-state-3.png"));
         }},
        clickStartWhenOffered(),
        {"the main image under way",
         [&] {
             return inState(DFU_STATE_SEND_MAIN_IMAGE) && widget<Gtk::ProgressBar>("progressBar")->get_fraction() > 0;
         },
         [&] {
             auto* bar = widget<Gtk::ProgressBar>("progressBar");
             EXPECT_TRUE(bar->get_visible());
             firstFraction = bar->get_fraction();
             EXPECT_NE(text("instructionsLabel"), LoadText("IDS_DFU_PUSH_START"));
             EXPECT_EQ(text("instructionsLabel"), delegate->instructionsLabel->stringValue());
             expectTheLayout(height);
             expectClosingRefused();
         }},
        {"the bar moving on", [&] { return widget<Gtk::ProgressBar>("progressBar")->get_fraction() > firstFraction; },
         [] {}},
        {"state 15 on screen", painted([&] { return inState(DFU_STATE_FINISHED); }),
         [&] {
             EXPECT_EQ(text("instructionsLabel"), LoadText("IDS_UP_TO_DATE"));
             EXPECT_TRUE(widget<Gtk::Button>("closeButton")->get_visible());
             expectTheLayout(height);
             EXPECT_TRUE(window()->get_deletable());
             EXPECT_TRUE(Screenshot(*window(), "window-state-15.png"));
             window()->close();
             EXPECT_TRUE(closed);
             EXPECT_TRUE(NSApplication::sharedApplication().isTerminated());
             EXPECT_FALSE(window()->get_visible());
         }},
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(closed) << history();
    EXPECT_TRUE(world->flashHolds({mainImage, radioImage}));
}

// Ctrl-C in the terminal the window was started from: refused while the
// update runs (the program goes on), remembered, and done once it has ended.
TEST_F(WindowTest, CtrlCIsRememberedWhileTheUpdateRunsAndDoneAtItsEnd)
{
    platform::appkit::TerminationSignals signals(&AppDelegate::OnTerminationSignal);
    ASSERT_TRUE(signals.installed());
    const int status = runApplication({
        clickStartWhenOffered(),
        {"the main image under way", [&] { return inState(DFU_STATE_SEND_MAIN_IMAGE); },
         [&] {
             ::raise(SIGINT);
             EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
         }},
        {"the run going on", [&] { return inState(DFU_STATE_RESTORE); }, [] {}},
    });
    EXPECT_EQ(status, 0);  // it finished, then closed
    EXPECT_TRUE(closed) << history();
    EXPECT_EQ(dlg().view().state, DFU_STATE_FINISHED) << history();
    EXPECT_TRUE(world->flashHolds({mainImage, radioImage}));
}

// Alt+F4 or a taskbar's Close: the window manager's close request.
TEST_F(WindowTest, TheWindowManagersCloseIsRememberedWhileTheUpdateRuns)
{
    expectCloseRememberedUntilTheEnd([&] { window()->close(); });
}

// Escape, bound to the window's cancel action; the Close button (the cancel
// button) is hidden while the update runs.
TEST_F(WindowTest, EscapeIsRememberedAsACloseWhileTheUpdateRuns)
{
    expectCloseRememberedUntilTheEnd([&] {
        EXPECT_FALSE(widget<Gtk::Button>("closeButton")->get_visible());
        window()->activate_action("appkit.cancel");
    });
}

// A close asked for while the mouse's image is sent (the window manager's
// close, Alt+F4) is remembered; every attempt of the transfer then fails
// (-failmouse=5), and the run ends in its error state with the mouse in its
// bootloader and its settings kept for later: the user must act. The window
// shows that error until the countdown's end, saying so, and closes there;
// a new request in the error state closes it at once. Either way the error's
// last words also go to standard output, since the window takes its text
// with it.
TEST_F(WindowTest, ACloseRememberedBeforeAnErrorLeavesTheErrorOnScreenForItsCountdown)
{
    for (const bool closeAgain : {false, true}) {
        SCOPED_TRACE(closeAgain ? "closed again in the error state" : "the countdown ends it");
        closed = false;
        g_cmdLineParams.failmouse = 5;
        settings.random = [] { return 50; };  // each attempt fails halfway
        settings.exitMs = 50;
        settings.exitTicks = 10;
        const std::string error = LoadText("IDS_UPDATE_NOT_COMPLETED") + "\n" + LoadText("IDS_MOUSE_IN_BOOTLOADER");
        bool errorShown = false;
        bool lastTick = false;
        ::testing::internal::CaptureStdout();
        const int status = runApplication({
            clickStartWhenOffered(),
            {"the main image under way", [&] { return inState(DFU_STATE_SEND_MAIN_IMAGE); },
             [&] {
                 window()->close();
                 EXPECT_TRUE(dlg().closeRemembered());
                 EXPECT_TRUE(window()->get_visible());
             }},
            {"the error on screen", painted([&] {
                 return inState(DFU_STATE_ERROR) && text("instructionsLabel").find(error) != std::string::npos;
             }),
             [&] {
                 errorShown = true;
                 EXPECT_TRUE(window()->get_visible());
                 EXPECT_FALSE(NSApplication::sharedApplication().isTerminated());
                 const std::string shown = text("instructionsLabel");
                 EXPECT_NE(shown.find(LoadText("IDS_SETTINGS_KEPT_FOR_LATER")), std::string::npos) << shown;
                 EXPECT_NE(shown.find("\n" + LoadText("IDS_CLOSE_AFTER_COUNTDOWN")), std::string::npos) << shown;
                 EXPECT_TRUE(window()->get_deletable());
                 if (closeAgain) {
                     window()->close();
                     EXPECT_TRUE(NSApplication::sharedApplication().isTerminated());
                     EXPECT_FALSE(dlg().view().countdownEnded);
                 }
             }},
            {"the countdown's last tick",
             [&] { return !closeAgain && inState(DFU_STATE_ERROR) && dlg().view().exitCountdown <= 1; },
             [&] {
                 lastTick = true;
                 EXPECT_TRUE(window()->get_visible());
                 EXPECT_NE(text("instructionsLabel").find(error), std::string::npos);
             }},
        });
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(errorShown) << history();
        EXPECT_EQ(lastTick, !closeAgain) << history();
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(closed);
        EXPECT_EQ(dlg().view().countdownEnded, !closeAgain);
        EXPECT_EQ(dlg().view().mouseAttempts, 5u);
        EXPECT_NE(out.find(error + "\n" + LoadText("IDS_SETTINGS_KEPT_FOR_LATER")), std::string::npos) << out;
        EXPECT_EQ(out.find(LoadText("IDS_CLOSE_AFTER_COUNTDOWN")), std::string::npos) << out;
        TearDown();
        SetUp();
    }
}

TEST_F(WindowTest, WithTheWindowHiddenTheApplicationMayTerminateMidUpdate)
{
    runApplication({
        clickStartWhenOffered(),
        {"the main image under way", [&] { return inState(DFU_STATE_SEND_MAIN_IMAGE); },
         [&] {
             expectClosingRefused();
             delegate->mainWindow->orderOut(nullptr);
             EXPECT_FALSE(window()->get_visible());
             gtk->application().activate_action("quit");
             EXPECT_TRUE(NSApplication::sharedApplication().isTerminated());
             EXPECT_TRUE(closed);
         }},
    });
    EXPECT_TRUE(closed) << history();
}

}  // namespace
}  // namespace updater_test
