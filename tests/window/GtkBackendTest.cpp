// The GTK front end shows each view in a widget named after its outlet and
// follows every change; its buttons click the views (needs a display).
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "platform/AppKit/AppKit.h"
#include "platform/AppKit/gtk/GtkBackend.h"

namespace {

using platform::appkit::GtkBackend;

// Serves the vector as table rows; at() throws for a row that is not in it.
struct Rows : NSTableViewDataSource {
    std::vector<std::string> lines;
    NSInteger numberOfRowsInTableView(NSTableView*) override { return static_cast<NSInteger>(lines.size()); }
    std::optional<std::string> tableView_objectValueForTableColumn_row(NSTableView*, NSTableColumn*,
                                                                       NSInteger row) override
    {
        return lines.at(static_cast<std::size_t>(row));
    }
};

// A null row past the last index ends the loop. Each row's child must be a label, or the reference
// cast throws.
std::vector<std::string> rowTexts(Gtk::ListBox& list)
{
    std::vector<std::string> texts;
    for (int i = 0; auto* row = list.get_row_at_index(i); ++i)
        texts.push_back(dynamic_cast<Gtk::Label&>(*row->get_child()).get_text().raw());
    return texts;
}

// Without a display, Create returns null and the test is skipped.
TEST(GtkBackend, ViewsShowInWidgetsNamedAfterTheirOutletsAndFollowEveryChange)
{
    auto gtk = GtkBackend::Create();
    if (!gtk)
        GTEST_SKIP() << "no display";
    // The backend is set before any view is created and cleared only after the inner scope ends,
    // so the window and views are destroyed while it is still in place.
    platform::appkit::SetBackend(gtk);
    Rows rows;
    rows.lines = {"first", "second"};
    int clicks = 0;
    {
        NSWindow window("mainWindow");
        auto label = std::make_shared<NSTextField>("label");
        auto bar = std::make_shared<NSProgressIndicator>("bar");
        auto button = std::make_shared<NSButton>("button");
        auto table = std::make_shared<NSTableView>("table");
        for (std::shared_ptr<NSView> view : std::vector<std::shared_ptr<NSView>>{label, bar, button, table})
            window.addSubview(view);
        table->setDataSource(&rows);
        button->setAction([&](NSObject*) { ++clicks; });
        // Changes before the window is first shown are shown with it.
        window.setTitle("Update");
        label->setStringValue("one");
        bar->setMaxValue(200);
        bar->setDoubleValue(50);
        button->setTitle("Start");
        button->setHidden(true);
        // No GTK window exists until the window is first shown.
        EXPECT_EQ(gtk->gtkWindow(window), nullptr);
        window.makeKeyAndOrderFront();
        Gtk::Window* shown = gtk->gtkWindow(window);
        ASSERT_NE(shown, nullptr);
        // Each widget is found by its outlet name; a failed cast gives null and the ASSERT below
        // stops the test.
        auto* gLabel = dynamic_cast<Gtk::Label*>(GtkBackend::FindWidget(*shown, "label"));
        auto* gBar = dynamic_cast<Gtk::ProgressBar*>(GtkBackend::FindWidget(*shown, "bar"));
        auto* gButton = dynamic_cast<Gtk::Button*>(GtkBackend::FindWidget(*shown, "button"));
        auto* gList = dynamic_cast<Gtk::ListBox*>(GtkBackend::FindWidget(*shown, "table"));
        ASSERT_TRUE(gLabel && gBar && gButton && gList);
        EXPECT_EQ(shown->get_title().raw(), "Update");
        EXPECT_TRUE(shown->get_deletable());
        EXPECT_EQ(gLabel->get_text().raw(), "one");
        // The fraction is 50 / 200 = 0.25.
        EXPECT_DOUBLE_EQ(gBar->get_fraction(), 0.25);
        EXPECT_EQ(gButton->get_label().raw(), "Start");
        EXPECT_FALSE(gButton->get_visible());
        EXPECT_EQ(rowTexts(*gList), (std::vector<std::string>{"first", "second"}));
        // The list offers no selection.
        EXPECT_EQ(gList->get_selection_mode(), Gtk::SelectionMode::NONE);

        // Changes while it is shown.
        label->setStringValue("two");
        bar->setDoubleValue(150);
        button->setHidden(false);
        rows.lines.push_back("third");
        table->reloadData();
        // With only the Titled bit set, the Closable bit is gone, so GTK shows no close button
        // (checked below).
        window.setStyleMask(NSWindowStyleMaskTitled);
        window.setTitle("Done");
        EXPECT_EQ(gLabel->get_text().raw(), "two");
        // 150 / 200 = 0.75.
        EXPECT_DOUBLE_EQ(gBar->get_fraction(), 0.75);
        EXPECT_TRUE(gButton->get_visible());
        EXPECT_EQ(rowTexts(*gList), (std::vector<std::string>{"first", "second", "third"}));
        EXPECT_FALSE(shown->get_deletable());
        EXPECT_EQ(shown->get_title().raw(), "Done");

        // A click performs the view's click, which a disabled control refuses.
        g_signal_emit_by_name(gButton->gobj(), "clicked");
        EXPECT_EQ(clicks, 1);
        button->setEnabled(false);
        // Disabling the view makes the GTK button insensitive.
        EXPECT_FALSE(gButton->get_sensitive());
        g_signal_emit_by_name(gButton->gobj(), "clicked");
        EXPECT_EQ(clicks, 1);

        // Hiding the window hides its GTK window; the window object itself stays alive.
        window.orderOut();
        EXPECT_FALSE(shown->get_visible());
    }
    platform::appkit::SetBackend(nullptr);
}

// The window manager's close (Alt+F4, a taskbar's Close) reaches the
// window's delegate also while the close box is not offered, and Escape
// clicks the cancel button, or, while none can be clicked, asks the same.
TEST(GtkBackend, CloseRequestsAndEscapeReachTheDelegateAlsoWithoutACloseBox)
{
    auto gtk = GtkBackend::Create();
    if (!gtk)
        GTEST_SKIP() << "no display";
    platform::appkit::SetBackend(gtk);
    // This delegate refuses every close and counts how many times it is asked.
    struct Asked : NSWindowDelegate {
        int asked = 0;
        bool windowShouldClose(NSWindow*) override { return ++asked, false; }
    } delegate;
    int cancels = 0;
    {
        // Created without the Closable bit, so the window shows no close box from the start.
        NSWindow window("mainWindow", NSWindowStyleMaskTitled);
        auto cancel = std::make_shared<NSButton>("cancel");
        // This key equivalent makes the button the window's cancel button.
        cancel->setKeyEquivalent("\033");
        cancel->setAction([&](NSObject*) { ++cancels; });
        cancel->setHidden(true);
        window.addSubview(cancel);
        window.setDelegate(&delegate);
        window.makeKeyAndOrderFront();
        Gtk::Window* shown = gtk->gtkWindow(window);
        ASSERT_NE(shown, nullptr);
        EXPECT_FALSE(shown->get_deletable());

        // What GTK does on the window manager's close.
        gboolean handled = FALSE;
        // A TRUE result means the backend handled the request itself and did not let GTK close the
        // window.
        g_signal_emit_by_name(shown->gobj(), "close-request", &handled);
        EXPECT_TRUE(handled);
        EXPECT_EQ(delegate.asked, 1);
        // Escape is bound to the window's cancel action.
        bool bound = false;
        // Searches every shortcut controller on the window for an Escape trigger bound to the
        // appkit.cancel action.
        auto controllers = shown->observe_controllers();
        for (guint i = 0; i < controllers->get_n_items(); ++i) {
            auto keys = std::dynamic_pointer_cast<Gtk::ShortcutController>(controllers->get_object(i));
            for (guint k = 0; keys && k < keys->get_n_items(); ++k) {
                auto shortcut = std::dynamic_pointer_cast<Gtk::Shortcut>(keys->get_object(k));
                bound = bound || (shortcut && shortcut->get_trigger()->to_string() == "Escape" &&
                                  shortcut->get_action()->to_string() == "action(appkit.cancel)");
            }
        }
        EXPECT_TRUE(bound);
        // While the cancel button is hidden, the action asks the delegate instead of clicking.
        shown->activate_action("appkit.cancel");
        EXPECT_EQ(delegate.asked, 2);
        EXPECT_EQ(cancels, 0);
        cancel->setHidden(false);
        // Once the button is visible, the action clicks it and the delegate is not asked.
        shown->activate_action("appkit.cancel");
        EXPECT_EQ(cancels, 1);
        EXPECT_EQ(delegate.asked, 2);
        EXPECT_TRUE(window.isVisible());  // refused each time
        // The delegate is detached while the window still exists.
        window.setDelegate(nullptr);
    }
    platform::appkit::SetBackend(nullptr);
}

}  // namespace
