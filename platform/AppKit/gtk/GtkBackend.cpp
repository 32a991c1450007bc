/*
 * Builds and updates the GTK widgets that show the AppKit-style windows and views, and runs the
 * GTK application whose GLib main context also drives the main CF run loop. windowChanged builds a
 * window the first time it becomes visible (Impl::build, makeWidgets, then apply once per kind of
 * change), and later changes of the window or its views reach apply through the windows map. Impl
 * holds the state these share: the application, the run-loop source, the map from NSWindow to its
 * widgets, whether the application was activated, and one inhibition cookie per process activity.
 * Windows are presented only once the application is active, and runMainLoop presents the ones
 * already visible at activation and drops every window when the loop ends.
 */
#include "platform/AppKit/gtk/GtkBackend.h"

#include <gtkmm.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/AppKit/NSApplication.h"
#include "platform/AppKit/gtk/RunLoopSource.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/Foundation/NSProcessInfo.h"

namespace platform::appkit {

namespace {

// Pictures are shown at most this high, scaled down smoothly from their file
// (never up): room is left for the texts.
constexpr int kPictureHeight = 150;

// The widgets of one view: `outer` is what the window holds, `widget` is the
// one named after the view. A view whose `outer` keeps its place has its
// `widget` hidden inside it: the layout does not move when it shows again.
struct ViewWidgets {
    // What the window's column or button row holds; it is the same widget as `widget` when the
    // view needs no wrapper.
    Gtk::Widget* outer = nullptr;
    // The widget that apply changes; FindWidget finds it by the view's identifier.
    Gtk::Widget* widget = nullptr;
    // Set only for progress indicators: hiding then toggles `widget`, and `outer` keeps the height
    // that build requests for it.
    bool keepsPlace = false;
};

// Owns the GTK window and maps each subview present when the window was built to its widgets; a
// view added later has no entry, so viewChanged ignores it.
struct WindowParts {
    std::unique_ptr<Gtk::Window> window;
    std::map<const NSView*, ViewWidgets> views;
};

// The widget type comes from the first dynamic_cast that matches, in the order text field, button,
// progress indicator, image view, table view; any other view becomes an empty Box. Contents are
// not set here: build calls applyContents afterwards.
ViewWidgets makeWidgets(NSView& view)
{
    ViewWidgets w;
    if (auto* field = dynamic_cast<NSTextField*>(&view)) {
        auto* label = Gtk::make_managed<Gtk::Label>();
        label->set_wrap(true);
        label->set_xalign(0);
        label->set_yalign(0);
        // One line's height is measured from a one-letter layout in the label's font: with a 17 px
        // line and 3 reserved lines the label requests at least 51 px, so it does not grow as text
        // arrives.
        if (field->reservedLines() > 0) {
            int width = 0, height = 0;
            label->create_pango_layout("X")->get_pixel_size(width, height);
            label->set_size_request(-1, height * field->reservedLines());
        }
        w.widget = label;
    } else if (dynamic_cast<NSButton*>(&view)) {
        auto* button = Gtk::make_managed<Gtk::Button>();
        // The button holds the view weakly: a click after the view is gone does nothing, and the
        // managed button does not keep the view alive.
        button->signal_clicked().connect([weak = view.weak_from_this()] {
            if (auto v = weak.lock())
                static_cast<NSButton&>(*v).performClick();
        });
        w.widget = button;
    } else if (dynamic_cast<NSProgressIndicator*>(&view)) {
        // The bar sits centred in a vertical box; build sizes the box to the bar's natural height,
        // so hiding only the bar leaves its room.
        auto* place = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        place->set_valign(Gtk::Align::CENTER);
        w.widget = Gtk::make_managed<Gtk::ProgressBar>();
        place->append(*w.widget);
        w.outer = place;
        w.keepsPlace = true;
    } else if (dynamic_cast<NSImageView*>(&view)) {
        auto* picture = Gtk::make_managed<Gtk::Picture>();
        picture->set_content_fit(Gtk::ContentFit::CONTAIN);
        // The picture asks for its texture's full size; apply has already scaled that texture to
        // at most kPictureHeight.
        picture->set_can_shrink(false);
        // In a row, the picture is given its own width: its height is then its
        // own too, not the window's width scaled.
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
        row->set_halign(Gtk::Align::CENTER);
        row->append(*picture);
        w.widget = picture;
        w.outer = row;
    } else if (dynamic_cast<NSTableView*>(&view)) {
        // No horizontal scrolling, vertical scrolling when needed, and at least 60 px of height
        // even with no rows.
        auto* list = Gtk::make_managed<Gtk::ListBox>();
        list->set_selection_mode(Gtk::SelectionMode::NONE);
        auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
        scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        scroller->set_min_content_height(60);
        scroller->set_has_frame(true);
        scroller->set_child(*list);
        w.widget = list;
        w.outer = scroller;
    } else {
        w.widget = Gtk::make_managed<Gtk::Box>();
    }
    if (!w.outer)
        w.outer = w.widget;
    // FindWidget looks widgets up by this name.
    w.widget->set_name(view.identifier());
    return w;
}

// Removes every row, then appends one wrapping label per row from 0 to numberOfRows-1; a row
// without an object value shows an empty label, and zero rows leave the list empty.
void showRows(NSTableView& table, Gtk::ListBox& list)
{
    while (auto* row = list.get_first_child())
        list.remove(*row);
    const NSInteger rows = table.numberOfRows();
    for (NSInteger i = 0; i < rows; ++i) {
        auto* label = Gtk::make_managed<Gtk::Label>(table.objectValue(i).value_or(""));
        label->set_wrap(true);
        label->set_xalign(0);
        list.append(*label);
    }
}

// Shows one change of `view` in its widgets.
void apply(NSView& view, const ViewWidgets& w, Change change)
{
    // A hidden image or table hides its outer wrapper and gives up its room; a progress indicator
    // hides only the bar inside its sized box.
    if (change == kChangeHidden) {
        (w.keepsPlace ? w.widget : w.outer)->set_visible(!view.isHidden());
    } else if (change == kChangeEnabled) {
        // Only controls have an enabled state; other views ignore this change.
        if (auto* control = dynamic_cast<NSControl*>(&view))
            w.widget->set_sensitive(control->isEnabled());
    } else if (auto* field = dynamic_cast<NSTextField*>(&view); field && change == kChangeText) {
        static_cast<Gtk::Label*>(w.widget)->set_text(field->stringValue());
    } else if (auto* button = dynamic_cast<NSButton*>(&view); button && change == kChangeTitle) {
        static_cast<Gtk::Button*>(w.widget)->set_label(button->title());
    } else if (auto* bar = dynamic_cast<NSProgressIndicator*>(&view);
               bar && (change == kChangeValue || change == kChangeRange)) {
        static_cast<Gtk::ProgressBar*>(w.widget)->set_fraction(bar->fraction());
    } else if (auto* image = dynamic_cast<NSImageView*>(&view); image && change == kChangeImage) {
        auto* picture = static_cast<Gtk::Picture*>(w.widget);
        // Cleared first: a null image, or a file that fails to load, leaves the picture empty
        // rather than showing the previous image.
        picture->set_paintable(nullptr);
        if (image->image()) {
            try {
                auto pixbuf = Gdk::Pixbuf::create_from_file(image->image()->path());
                // The width keeps the aspect ratio with integer division: a 600×300 file becomes
                // 300×150. A file at most 150 px high is used unscaled.
                if (pixbuf->get_height() > kPictureHeight)
                    pixbuf = pixbuf->scale_simple(pixbuf->get_width() * kPictureHeight / pixbuf->get_height(),
                                                  kPictureHeight, Gdk::InterpType::BILINEAR);
                picture->set_paintable(Gdk::Texture::create_for_pixbuf(pixbuf));
            } catch (const Glib::Error&) {
                // An unreadable picture shows nothing.
            }
        }
    } else if (auto* table = dynamic_cast<NSTableView*>(&view); table && change == kChangeRows) {
        showRows(*table, *static_cast<Gtk::ListBox*>(w.widget));
    }
}

// Everything but the view's visibility.
void applyContents(NSView& view, const ViewWidgets& w)
{
    // Changes that do not match the view's class do nothing, so this list fills any kind of view.
    // Visibility is left to build, which applies it after measuring.
    for (Change change : {kChangeEnabled, kChangeText, kChangeTitle, kChangeValue, kChangeImage, kChangeRows})
        apply(view, w, change);
}

// Height for an unconstrained width (-1); the baselines are ignored.
int naturalHeight(Gtk::Widget& widget)
{
    int minimum = 0, natural = 0, minimumBaseline = 0, naturalBaseline = 0;
    widget.measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, minimumBaseline, naturalBaseline);
    return natural;
}

}  // namespace

struct GtkBackend::Impl {
    Glib::RefPtr<Gtk::Application> app;
    std::unique_ptr<MainRunLoopSource> runLoop;
    std::map<const NSWindow*, std::unique_ptr<WindowParts>> windows;
    bool active = false;                    // the application runs and was activated
    std::map<uint64_t, guint> inhibitions;  // activity token to cookie (0: refused by the desktop)
    // The activity observer holds this flag only weakly: a sync queued on the main run loop after
    // the destructor resets it does nothing.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // Builds the GTK window for `ns`, stores it in `windows` (replacing any entry already there)
    // and returns that entry. Buttons go into a right-aligned row appended last, and all other
    // views go into the column above it, in subview order. The close and cancel handlers capture
    // `ns` by reference, so `ns` must outlive its GTK window.
    WindowParts& build(NSWindow& ns)
    {
        auto parts = std::make_unique<WindowParts>();
        parts->window = std::make_unique<Gtk::Window>();
        Gtk::Window& window = *parts->window;
        window.set_name(ns.identifier());
        window.set_title(ns.title());
        window.set_deletable((ns.styleMask() & NSWindowStyleMaskClosable) != 0);
        // Height -1 leaves the height to the content's natural size.
        window.set_default_size(520, -1);
        auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        column->set_margin(16);
        auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        buttons->set_halign(Gtk::Align::END);
        for (const auto& view : ns.subviews()) {
            ViewWidgets w = makeWidgets(*view);
            (dynamic_cast<NSButton*>(view.get()) ? buttons : column)->append(*w.outer);
            applyContents(*view, w);
            parts->views[view.get()] = w;
        }
        column->append(*buttons);
        window.set_child(*column);
        // Hidden views keep their place (as in a window laid out once): the
        // bars' and the button row's room is measured while all are shown.
        int buttonHeight = 0;
        for (auto& [view, w] : parts->views) {
            if (w.keepsPlace)
                w.outer->set_size_request(-1, naturalHeight(*w.widget));
            if (dynamic_cast<const NSButton*>(view))
                buttonHeight = std::max(buttonHeight, naturalHeight(*w.widget));
        }
        buttons->set_size_request(-1, buttonHeight);
        // Visibility is applied last, once every size request is fixed.
        for (const auto& view : ns.subviews())
            apply(*view, parts->views[view.get()], kChangeHidden);
        // A close request (the close box, or the window manager's close while
        // the box is not offered) asks the window, which may refuse; when it
        // agrees it orders itself out (windowChanged hides the GTK window).
        window.signal_close_request().connect(
            [&ns] {
                // Returning true keeps GTK from closing the window itself; the handler is
                // connected before the default one (false).
                ns.requestClose(nullptr);
                return true;
            },
            false);
        // Escape: the window's cancel operation, as an action of the window.
        auto actions = Gio::SimpleActionGroup::create();
        // The "appkit" group belongs to this window only, so Escape cancels the window that has
        // focus.
        actions->add_action("cancel", [&ns] { ns.cancelOperation(nullptr); });
        window.insert_action_group("appkit", actions);
        auto keys = Gtk::ShortcutController::create();
        keys->add_shortcut(Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
                                                 Gtk::NamedAction::create("appkit.cancel")));
        window.add_controller(keys);
        // An existing entry for `ns` would be replaced here, destroying its earlier GTK window.
        auto& slot = windows[&ns];
        slot = std::move(parts);
        return *slot;
    }

    void present(Gtk::Window& window)
    {
        // A window is added to the application only once; presenting it again just shows and
        // raises it.
        if (!window.get_application())
            app->add_window(window);
        window.present();
    }

    // Inhibits suspending and idling for each running process activity that
    // keeps the system awake; lifts the inhibitions of ended ones.
    void syncActivities()
    {
        // While inactive the live list is empty, so every inhibition is lifted; the destructor and
        // the end of runMainLoop rely on this.
        const auto live = active ? NSProcessInfo::processInfo().activities() : std::vector<NSProcessInfo::Activity>{};
        // First pass: inhibitions whose activity token is no longer live are lifted; a cookie of 0
        // (refused) is erased without an uninhibit.
        for (auto it = inhibitions.begin(); it != inhibitions.end();) {
            const bool running = std::any_of(live.begin(), live.end(), [&](auto& a) { return a.token == it->first; });
            if (running) {
                ++it;
                continue;
            }
            if (it->second != 0)
                app->uninhibit(it->second);
            it = inhibitions.erase(it);
        }
        for (const auto& a : live) {
            // Only activities with NSActivityIdleSystemSleepDisabled inhibit; one already tracked,
            // including one refused with cookie 0, is not asked again until it ends.
            if (!(a.options & NSActivityIdleSystemSleepDisabled) || inhibitions.count(a.token))
                continue;
            // The C call with no window makes the inhibition cover the application as a whole.
            inhibitions[a.token] = gtk_application_inhibit(
                app->gobj(), nullptr,
                static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_IDLE),
                a.reason.c_str());
        }
    }

    void dropWindows()
    {
        // Windows are detached from the application before the map destroys them.
        for (auto& [ns, parts] : windows)
            if (parts->window->get_application())
                app->remove_window(*parts->window);
        windows.clear();
    }
};

std::shared_ptr<GtkBackend> GtkBackend::Create()
{
    // Without a display named, GTK is not even started.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset, so gtk_init_check runs only when one of them names a
    // display.
    if (!(x11 && *x11) && !(wayland && *wayland))
        return nullptr;
    if (!gtk_init_check())
        return nullptr;
    // The constructor is private, so the shared_ptr is made with new instead of make_shared.
    return std::shared_ptr<GtkBackend>(new GtkBackend());
}

GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>())
{
    impl_->app = Gtk::Application::create("", Gio::Application::Flags::NON_UNIQUE);
    // Bound to Ctrl+Q in runMainLoop's startup handler.
    impl_->app->add_action("quit", [] { NSApplication::sharedApplication().terminate(nullptr); });
    // From here until the destructor, GLib's default main context also runs the main CF run loop.
    impl_->runLoop = std::make_unique<MainRunLoopSource>();
    // The observer may be called on any thread: off the main thread the sync is queued on the main
    // run loop, and it uses `impl` only while `alive` still locks, that is, before the destructor
    // resets it.
    platform::process::SetActivityObserver([impl = impl_.get(), alive = std::weak_ptr<bool>(impl_->alive)] {
        auto sync = [impl, alive] {
            if (alive.lock())
                impl->syncActivities();
        };
        if (platform::IsMainThread())
            sync();
        else
            CFRunLoopPerformBlock(CFRunLoopGetMain(), nullptr, sync);
    });
}

GtkBackend::~GtkBackend()
{
    // The order matters: the observer is unhooked, queued syncs are disarmed, all inhibitions are
    // lifted with active false, the windows are dropped, and the run-loop source goes last.
    platform::process::SetActivityObserver(nullptr);
    impl_->alive.reset();
    impl_->active = false;
    impl_->syncActivities();
    impl_->dropWindows();
    impl_->runLoop.reset();
}

Gtk::Application& GtkBackend::application() { return *impl_->app; }

Gtk::Window* GtkBackend::gtkWindow(const NSWindow& window)
{
    auto it = impl_->windows.find(&window);
    return it == impl_->windows.end() ? nullptr : it->second->window.get();
}

Gtk::Widget* GtkBackend::FindWidget(Gtk::Widget& root, const std::string& name)
{
    // Preorder depth-first search: the first widget with that name wins, checking `root` first.
    if (root.get_name().raw() == name)
        return &root;
    for (auto* child = root.get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = FindWidget(*child, name))
            return found;
    return nullptr;
}

void GtkBackend::windowChanged(NSWindow& ns, Change change)
{
    auto it = impl_->windows.find(&ns);
    // A window that was never built is built only for a change to visible while it is visible;
    // when the application is not active yet, activation presents it later.
    if (it == impl_->windows.end()) {
        // Built when first shown, with everything it shows then.
        if (change != kChangeVisible || !ns.isVisible())
            return;
        Gtk::Window& window = *impl_->build(ns).window;
        if (impl_->active)
            impl_->present(window);
        return;
    }
    Gtk::Window& window = *it->second->window;
    // Hiding keeps the built window for later showing; changes other than these three are ignored.
    switch (change) {
        case kChangeTitle:
            window.set_title(ns.title());
            break;
        case kChangeStyle:
            window.set_deletable((ns.styleMask() & NSWindowStyleMaskClosable) != 0);
            break;
        case kChangeVisible:
            if (!ns.isVisible())
                window.set_visible(false);
            else if (impl_->active)
                impl_->present(window);
            break;
        default:
            break;
    }
}

void GtkBackend::viewChanged(NSView& view, Change change)
{
    // Views without a window, on a window not built yet, or not in its map are ignored.
    if (!view.window())
        return;
    auto it = impl_->windows.find(view.window());
    if (it == impl_->windows.end())
        return;
    auto w = it->second->views.find(&view);
    if (w != it->second->views.end())
        apply(view, w->second, change);
}

void GtkBackend::runMainLoop()
{
    Gtk::Application& app = *impl_->app;
    // hold() keeps run() from returning when no window is shown; only stopMainLoop's quit ends it.
    auto startup = app.signal_startup().connect([&app] {
        app.hold();  // runs until terminate:, with or without a window shown
        app.set_accel_for_action("app.quit", "<Control>q");
    });
    // Activation marks the application active, presents the windows already visible and starts the
    // inhibitions for running activities.
    auto activate = app.signal_activate().connect([this] {
        impl_->active = true;
        for (auto& [ns, parts] : impl_->windows)
            if (ns->isVisible())
                impl_->present(*parts->window);
        impl_->syncActivities();
    });
    // argv must be mutable char*, hence the array; only the program name is passed, so GTK sees no
    // options.
    char name[] = "q620-updater";
    char* argv[] = {name, nullptr};
    app.run(1, argv);
    // Disconnected so that a later call does not stack a second pair of handlers.
    startup.disconnect();
    activate.disconnect();
    // Once the loop has ended the application is inactive: syncActivities then lifts every
    // inhibition.
    impl_->active = false;
    impl_->syncActivities();
    // The windows' objects go once the main loop has ended.
    impl_->dropWindows();
}

// quit() makes app.run return inside runMainLoop.
void GtkBackend::stopMainLoop() { impl_->app->quit(); }

}  // namespace platform::appkit
