#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/AppKit/Backend.h"
#include "platform/AppKit/NSApplication.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/Foundation/NSBundle.h"

namespace {

// Shows nothing.
class NullBackend : public platform::appkit::IBackend {
public:
    void windowChanged(NSWindow&, platform::appkit::Change) override {}
    void viewChanged(NSView&, platform::appkit::Change) override {}
};

struct AppKitState {
    std::mutex mutex;
    // The default is a real object, so GetBackend never returns null and callers need no check.
    std::shared_ptr<platform::appkit::IBackend> backend = std::make_shared<NullBackend>();
    platform::appkit::InterfaceLoader mainInterface;
};

AppKitState& state()
{
    static auto* s = new AppKitState();  // lives for the whole process
    return *s;
}

void tellView(NSView& view, int change)
{
    // The int from NSView::changed is cast back to a Change; every shown caller passes a Change
    // enumerator. The backend is fetched anew on each call, so a SetBackend takes effect at the
    // next change.
    platform::appkit::GetBackend()->viewChanged(view, static_cast<platform::appkit::Change>(change));
}

void tellWindow(NSWindow& window, platform::appkit::Change change)
{
    platform::appkit::GetBackend()->windowChanged(window, change);
}

}  // namespace

// --- backend -----------------------------------------------------------------

void platform::appkit::IBackend::runMainLoop() { CFRunLoopRun(); }

// Stops the main run loop, not the calling thread's, so it ends the CFRunLoopRun that runMainLoop
// started on the main thread.
void platform::appkit::IBackend::stopMainLoop() { CFRunLoopStop(CFRunLoopGetMain()); }

void platform::appkit::IBackend::note(const std::string& text)
{
    // Flushed after each line, so notes keep their order with other output.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void platform::appkit::IBackend::lastWords(const std::string& text)
{
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

void platform::appkit::SetBackend(std::shared_ptr<IBackend> backend)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // A null backend becomes a NullBackend, keeping GetBackend's result non-null.
    state().backend = backend ? std::move(backend) : std::make_shared<NullBackend>();
}

std::shared_ptr<platform::appkit::IBackend> platform::appkit::GetBackend()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().backend;
}

// --- views -------------------------------------------------------------------

void NSView::setHidden(bool hidden)
{
    // An unchanged flag tells nothing; the backend sees only real changes, as with the other
    // setters below.
    if (hidden_ == hidden)
        return;
    hidden_ = hidden;
    changed(platform::appkit::kChangeHidden);
}

void NSView::changed(int change) { tellView(*this, change); }

void NSControl::setEnabled(bool enabled)
{
    if (enabled_ == enabled)
        return;
    enabled_ = enabled;
    changed(platform::appkit::kChangeEnabled);
}

bool NSControl::performClick(NSObject* sender)
{
    // Checks only the control's own hidden flag, not whether its window is shown; a refused click
    // returns false, which cancelOperation uses to try the next button.
    if (!enabled_ || isHidden() || !action_)
        return false;
    auto action = action_;  // the action may replace itself
    // With no sender given, the control itself is passed as the sender.
    action(sender ? sender : this);
    return true;
}

void NSTextField::setStringValue(const std::string& text)
{
    if (text_ == text)
        return;
    text_ = text;
    changed(platform::appkit::kChangeText);
}

void NSButton::setTitle(const std::string& title)
{
    if (title_ == title)
        return;
    title_ = title;
    changed(platform::appkit::kChangeTitle);
}

void NSProgressIndicator::setMinValue(double value)
{
    min_ = value;
    // The upper bound max(min, max) collapses an inverted range onto min: with value 50 on 0..100,
    // setMaxValue(20) makes it 20, then setMinValue(150) makes it 150. The range change is told
    // even when nothing moved.
    value_ = std::clamp(value_, min_, std::max(min_, max_));
    changed(platform::appkit::kChangeRange);
}

void NSProgressIndicator::setMaxValue(double value)
{
    max_ = value;
    value_ = std::clamp(value_, min_, std::max(min_, max_));
    changed(platform::appkit::kChangeRange);
}

void NSProgressIndicator::setDoubleValue(double value)
{
    // Clamped before the comparison: at 100 on 0..100, setDoubleValue(120) clamps to 100, equals
    // the value and tells nothing.
    value = std::clamp(value, min_, std::max(min_, max_));
    if (value == value_)
        return;
    value_ = value;
    changed(platform::appkit::kChangeValue);
}

void NSProgressIndicator::incrementBy(double delta) { setDoubleValue(value_ + delta); }

double NSProgressIndicator::fraction() const
{
    // An empty or inverted range gives 0 instead of dividing by zero or a negative; for 10..30 at
    // 25 the result is 15 / 20 = 0.75.
    if (max_ <= min_)
        return 0;
    return (value_ - min_) / (max_ - min_);
}

std::shared_ptr<NSImage> NSImage::imageNamed(const std::string& name)
{
    if (name.empty())
        return nullptr;
    const std::filesystem::path folder = NSBundle::mainBundle().resourcePath();
    // The exact name is tried before the ".png" form and the first regular file wins; the
    // error_code turns a filesystem error into "not found" instead of an exception.
    for (const auto& candidate : {folder / name, folder / (name + ".png")}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec))
            return std::make_shared<NSImage>(name, candidate.string());
    }
    return nullptr;
}

void NSImageView::setImage(std::shared_ptr<NSImage> image)
{
    image_ = std::move(image);
    changed(platform::appkit::kChangeImage);
}

NSTableView::NSTableView(std::string identifier) : NSView(std::move(identifier)), column_("text") {}

void NSTableView::reloadData() { changed(platform::appkit::kChangeRows); }

NSInteger NSTableView::numberOfRows() { return dataSource_ ? dataSource_->numberOfRowsInTableView(this) : 0; }

std::optional<std::string> NSTableView::objectValue(NSInteger row)
{
    // A negative row gets no text; a row at or past the count goes to the data source as it is.
    if (!dataSource_ || row < 0)
        return std::nullopt;
    return dataSource_->tableView_objectValueForTableColumn_row(this, &column_, row);
}

void NSTableView::selectRowIndexes(const NSIndexSet& proposed)
{
    // The delegate may narrow the proposal; only its result is compared, so the backend hears of
    // real selection changes only.
    NSIndexSet chosen =
        delegate_ ? delegate_->tableView_selectionIndexesForProposedSelection(this, proposed) : proposed;
    if (chosen == selection_)
        return;
    selection_ = std::move(chosen);
    changed(platform::appkit::kChangeSelection);
}

// --- window ------------------------------------------------------------------

NSWindow::NSWindow(std::string identifier, NSWindowStyleMask styleMask)
    : identifier_(std::move(identifier)), styleMask_(styleMask)
{}

NSWindow::~NSWindow()
{
    // Views held elsewhere can outlive the window; clearing their back pointer keeps window() from
    // pointing at a destroyed window.
    for (auto& view : views_)
        view->window_ = nullptr;
}

void NSWindow::setTitle(const std::string& title)
{
    if (title_ == title)
        return;
    title_ = title;
    tellWindow(*this, platform::appkit::kChangeTitle);
}

void NSWindow::setStyleMask(NSWindowStyleMask mask)
{
    if (styleMask_ == mask)
        return;
    styleMask_ = mask;
    tellWindow(*this, platform::appkit::kChangeStyle);
}

void NSWindow::addSubview(std::shared_ptr<NSView> view)
{
    if (!view)
        return;
    view->window_ = this;
    views_.push_back(std::move(view));
}

std::shared_ptr<NSView> NSWindow::viewWithIdentifier(const std::string& identifier) const
{
    // Only direct subviews are searched, and the first with the identifier wins.
    for (const auto& view : views_)
        if (view->identifier() == identifier)
            return view;
    return nullptr;
}

void NSWindow::makeKeyAndOrderFront(NSObject*)
{
    if (visible_)
        return;
    visible_ = true;
    tellWindow(*this, platform::appkit::kChangeVisible);
}

void NSWindow::orderOut(NSObject*)
{
    if (!visible_)
        return;
    visible_ = false;
    tellWindow(*this, platform::appkit::kChangeVisible);
}

bool NSWindow::performClose(NSObject* sender)
{
    // The closable check belongs to performClose alone; requestClose, which cancelOperation falls
    // back on, ignores the style mask.
    if (!(styleMask_ & NSWindowStyleMaskClosable))
        return false;
    return requestClose(sender);
}

bool NSWindow::requestClose(NSObject*)
{
    // The delegate may veto; otherwise close tells windowWillClose, then hides the window.
    if (delegate_ && !delegate_->windowShouldClose(this))
        return false;
    close();
    return true;
}

void NSWindow::cancelOperation(NSObject* sender)
{
    // Iterates a copy, since a button's action may add subviews while the loop runs; the first
    // Escape button whose click is accepted ends the search.
    for (const auto& view : std::vector<std::shared_ptr<NSView>>(views_))
        if (auto* button = dynamic_cast<NSButton*>(view.get()); button && button->keyEquivalent() == "\033")
            if (button->performClick(sender))
                return;
    requestClose(sender);
}

void NSWindow::close()
{
    if (delegate_)
        delegate_->windowWillClose(NSNotification{"NSWindowWillCloseNotification", this});
    orderOut(nullptr);
}

// --- application -------------------------------------------------------------

NSApplication& NSApplication::sharedApplication()
{
    static auto* app = new NSApplication();  // lives for the whole process
    return *app;
}

void NSApplication::terminate(NSObject*)
{
    // A repeated terminate does nothing, and a cancel reply leaves the application as it was;
    // NSTerminateLater proceeds like NSTerminateNow.
    if (terminated_)
        return;
    if (delegate_ && delegate_->applicationShouldTerminate(this) == NSTerminateCancel)
        return;
    terminated_ = true;
    if (delegate_)
        delegate_->applicationWillTerminate(NSNotification{"NSApplicationWillTerminateNotification", this});
    auto backend = platform::appkit::GetBackend();
    backend->applicationWillTerminate();
    // With no loop running, for instance terminate from awakeFromNib, nothing is stopped;
    // terminated_ makes the later run return at once.
    if (running_)
        backend->stopMainLoop();
}

void NSApplication::run()
{
    if (terminated_)
        return;
    running_ = true;
    platform::appkit::GetBackend()->runMainLoop();
    running_ = false;
}

void platform::appkit::ResetApplication()
{
    auto& app = NSApplication::sharedApplication();
    app.delegate_ = nullptr;
    app.running_ = false;
    app.terminated_ = false;
    app.status_ = 0;
}

void platform::appkit::SetMainInterface(InterfaceLoader loader)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().mainInterface = std::move(loader);
}

platform::appkit::Nib platform::appkit::LoadInterface(const InterfaceLoader& loader)
{
    Nib nib;
    if (!loader)
        return nib;
    // Null objects are skipped; awakeFromNib runs in the order the loader returned the objects.
    nib = loader();
    for (auto& object : nib.objects)
        if (object)
            object->awakeFromNib();
    return nib;
}

int NSApplicationMain(int, char**)
{
    platform::appkit::InterfaceLoader loader;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // The loader is copied under the lock and called outside it, so it may call SetBackend or
        // SetMainInterface without deadlocking on the non-recursive mutex.
        loader = state().mainInterface;
    }
    auto& app = NSApplication::sharedApplication();
    platform::appkit::Nib nib = platform::appkit::LoadInterface(loader);
    // When an awakeFromNib already terminated the application, no window is shown and run returns
    // at once.
    if (!app.isTerminated()) {
        for (auto& object : nib.objects)
            if (auto window = std::dynamic_pointer_cast<NSWindow>(object); window && window->isVisibleAtLaunch())
                window->makeKeyAndOrderFront(nullptr);
    }
    app.run();
    // The objects go in the reverse order of their creation, after nothing
    // refers to them any more.
    app.setDelegate(nullptr);
    while (!nib.objects.empty())
        nib.objects.pop_back();
    return app.terminationStatus();
}
