#pragma once
// The GTK 4 front end of the window stand-in (gtkmm). Its own target: only
// the program links it.
//
// - NSApplicationMain runs a non-unique Gtk::Application; the main CF run
//   loop is driven from GLib's main context (RunLoopSource.h) for the
//   backend's life.
// - A window is built when it is first shown: a Gtk::Window (title, close box
//   from the closable bit), its views top to bottom in the order of the
//   window, its buttons in a row at the bottom. Each widget is named after its
//   view's identifier (the outlet), so that tests find it by name:
//   NSTextField: Gtk::Label; NSButton: Gtk::Button (the click performs the
//   view's click); NSProgressIndicator: Gtk::ProgressBar (fraction of the
//   range); NSImageView: Gtk::Picture (at most 150 px high, scaled down
//   smoothly from its file, never up); NSTableView: Gtk::ListBox without
//   selection, a row per line of its data source. A text field keeps room
//   for its reserved lines; a hidden progress bar or button keeps its place,
//   so the layout does not move when it shows.
// - A close request (the close box; the window manager's close, also while
//   the close box is not offered) asks the window (requestClose), which may
//   refuse: the window stays. Escape is the window's cancel operation
//   (cancelOperation, the window's action "appkit.cancel"). The
//   application's "quit" action (Ctrl+Q) asks the application to terminate
//   (terminate:).
// - Process activities inhibit suspending and idling while they last.
#include <memory>
#include <string>

#include "platform/AppKit/Backend.h"

namespace Gtk {
class Application;
class Widget;
class Window;
}  // namespace Gtk

namespace platform::appkit {

class GtkBackend : public IBackend {
public:
    // Opens the display; null when none is named (DISPLAY, WAYLAND_DISPLAY) or
    // it cannot be opened. Main thread.
    static std::shared_ptr<GtkBackend> Create();
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    void windowChanged(NSWindow& window, Change change) override;
    void viewChanged(NSView& view, Change change) override;
    void runMainLoop() override;
    void stopMainLoop() override;

    Gtk::Application& application();
    // The GTK window of `window`; null before it was first shown.
    Gtk::Window* gtkWindow(const NSWindow& window);
    // The widget named `name` in `root` (itself included), depth first; null when none.
    static Gtk::Widget* FindWidget(Gtk::Widget& root, const std::string& name);

private:
    struct Impl;
    GtkBackend();
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::appkit
