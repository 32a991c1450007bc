/*
 * Connects the application's one window to the update controller: it creates the controller,
 * forwards button clicks and lifecycle events to it, and carries out the controller's view changes
 * on the outlets. Each view method does nothing if its outlet is unset. Every way to close (the
 * close box, quit, a signal) passes through closeNowOrRemember. If the controller refuses, a
 * repeating timer checks every 0.1 s until CloseDue, then closes. The closing_ flag lets
 * termination proceed once a close has been granted.
 */
#include "AppDelegate.h"

#include "Q620DFUDlg.h"
#include "platform/Foundation/NSProcessInfo.h"

// A function-local static, empty until a test or the demo sets it; init uses it only when it is
// set.
AppDelegate::ControllerFactory& AppDelegate::controllerFactory()
{
    static ControllerFactory factory;
    return factory;
}

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate()
{
    // The close timer is stopped and released before the controller it consults is destroyed.
    stopWaitingToClose();
    // The controller goes first: it stops the receiver library's events and
    // withdraws its timers while the window still stands.
    dfu.reset();
}

void AppDelegate::init()
{
    // The old controller is destroyed before the new one is made, so two never exist at once.
    dfu.reset();
    auto& factory = controllerFactory();
    // weak_from_this is empty unless this delegate is owned by a shared_ptr, so the controller
    // would get no view.
    dfu = factory ? factory(weak_from_this()) : std::make_unique<CQ620DFUDlg>(weak_from_this());
}

void AppDelegate::awakeFromNib()
{
    if (dfu)
        dfu->OnInitDialog();
}

NSApplicationTerminateReply AppDelegate::applicationShouldTerminate(NSApplication*)
{
    if (closing_)
        return NSTerminateNow;
    // With the window hidden the application may end, but never while the
    // receiver is being flashed; with it shown, as the window may close.
    const bool shown = mainWindow && mainWindow->isVisible();
    // Hidden with no receiver update running ends at once. Shown, or hidden while the receiver is
    // being flashed, goes through the same close path as the close box.
    if (!shown && !(dfu && dfu->receiverUpdateRunning()))
        return NSTerminateNow;
    return closeNowOrRemember() ? NSTerminateNow : NSTerminateCancel;
}

void AppDelegate::applicationWillTerminate(const NSNotification&)
{
    if (!dfu)
        return;
    // OnClose runs before the last words and exit status are read from the controller.
    dfu->OnClose();
    // A window takes its text with it: an error's is said once more, where
    // the terminal's lines would have said it.
    if (const std::string words = dfu->LastWords(); !words.empty())
        platform::appkit::GetBackend()->lastWords(words);
    NSApplication::sharedApplication().setTerminationStatus(dfu->ExitStatus());
}

bool AppDelegate::windowShouldClose(NSWindow* window)
{
    if (window != mainWindow.get() || closing_)
        return true;
    // A granted close is stored, so applicationShouldTerminate answers "now" when windowWillClose
    // terminates.
    return closing_ = closeNowOrRemember();
}

void AppDelegate::windowWillClose(const NSNotification&) { NSApplication::sharedApplication().terminate(this); }

void AppDelegate::setReleaseNotes(std::vector<std::string> notes)
{
    releaseNotes = std::move(notes);
    // Reloading makes the table ask the data source again for the new rows.
    if (releaseNotesTableView)
        releaseNotesTableView->reloadData();
}

void AppDelegate::setFixedTexts(const FixedTexts& texts)
{
    if (mainWindow)
        mainWindow->setTitle(texts.title);
    if (dfuMessageLabel)
        dfuMessageLabel->setStringValue(texts.message);
    if (dfuWaitMessageLabel)
        dfuWaitMessageLabel->setStringValue(texts.waitMessage);
    if (releaseNotesTitleLabel)
        releaseNotesTitleLabel->setStringValue(texts.releaseNotesTitle);
    if (closeButton)
        closeButton->setTitle(texts.close);
    if (startButton)
        startButton->setTitle(texts.start);
}

void AppDelegate::showDeviceImage(const std::string& name)
{
    if (deviceImageView)
        deviceImageView->setImage(NSImage::imageNamed(name));
}

void AppDelegate::setInstruction(const std::string& text)
{
    if (instructionsLabel)
        instructionsLabel->setStringValue(text);
}

std::string AppDelegate::instruction() const { return instructionsLabel ? instructionsLabel->stringValue() : ""; }

void AppDelegate::showProgress(bool show)
{
    if (progressBar)
        progressBar->setHidden(!show);
}

void AppDelegate::setProgressRange(double min, double max)
{
    if (!progressBar)
        return;
    progressBar->setMinValue(min);
    progressBar->setMaxValue(max);
}

void AppDelegate::setProgress(double value)
{
    if (progressBar)
        progressBar->setDoubleValue(value);
}

void AppDelegate::addProgress(double delta)
{
    if (progressBar)
        progressBar->incrementBy(delta);
}

double AppDelegate::progress() const { return progressBar ? progressBar->doubleValue() : 0; }

bool AppDelegate::startHidden() const { return startButton && startButton->isHidden(); }

void AppDelegate::showStart(bool show)
{
    if (startButton)
        startButton->setHidden(!show);
}

void AppDelegate::showCloseButton(bool show)
{
    if (closeButton)
        closeButton->setHidden(!show);
}

void AppDelegate::enableCloseBox(bool enable)
{
    if (!mainWindow)
        return;
    const NSWindowStyleMask mask = mainWindow->styleMask();
    // Only the Closable bit is changed and the others are kept. For example, Titled|Closable with
    // enable false gives Titled.
    mainWindow->setStyleMask(enable ? (mask | NSWindowStyleMaskClosable) : (mask & ~NSWindowStyleMaskClosable));
}

bool AppDelegate::textOutlivesTheProgram() const { return platform::appkit::GetBackend()->textOutlivesTheProgram(); }

NSInteger AppDelegate::numberOfRowsInTableView(NSTableView*) { return static_cast<NSInteger>(releaseNotes.size()); }

std::optional<std::string> AppDelegate::tableView_objectValueForTableColumn_row(NSTableView*, NSTableColumn*,
                                                                                NSInteger row)
{
    // Rows outside the notes, including negative ones, give no value instead of an out-of-range
    // read.
    if (row >= 0 && static_cast<std::size_t>(row) < releaseNotes.size())
        return releaseNotes[static_cast<std::size_t>(row)];
    return std::nullopt;
}

// An empty set for every proposal keeps every row unselected.
NSIndexSet AppDelegate::tableView_selectionIndexesForProposedSelection(NSTableView*, const NSIndexSet&) { return {}; }

void AppDelegate::onStartButtonClicked(NSObject*)
{
    if (dfu)
        dfu->OnBnClickedStart();
}

void AppDelegate::onCloseButtonClicked(NSObject*) { OnBnClickedClose(); }

void AppDelegate::OnBnClickedClose() { NSApplication::sharedApplication().terminate(this); }

void AppDelegate::beginProcessActivity(const std::string& reason)
{
    // Any earlier activity is ended first, so at most one token is held.
    endProcessActivity();
    activity = NSProcessInfo::processInfo().beginActivityWithOptions(0xFFFFFF, reason);
}

void AppDelegate::endProcessActivity()
{
    if (activity == 0)
        return;
    NSProcessInfo::processInfo().endActivity(activity);
    activity = 0;
}

void AppDelegate::terminationSignal(int)
{
    // A refused close returns here; it is remembered and carried out later by the timer.
    if (!closeNowOrRemember())
        return;
    // Set before terminating, so applicationShouldTerminate answers "now" at once.
    closing_ = true;
    NSApplication::sharedApplication().terminate(this);
}

bool AppDelegate::closeNowOrRemember()
{
    // With no controller, every close is allowed.
    if (!dfu)
        return true;
    // Read before RequestClose, so a close that was already remembered earlier does not repeat the
    // note.
    const bool remembered = dfu->closeRemembered();
    if (dfu->RequestClose()) {
        stopWaitingToClose();
        return true;
    }
    // Only the first refusal reaches the note and the timer; later ones return here while the
    // timer already runs.
    if (remembered || closeLater_)
        return false;
    // Refused and remembered: said beside the window (the window's text says
    // it too), and done once it is due.
    platform::appkit::GetBackend()->note(dfu->closeNote());
    constexpr double kLook = 0.1;  // seconds between looks at the run
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // First check after 0.1 s, then every 0.1 s. The weak pointer means the timer calls nothing
    // after the delegate is destroyed.
    closeLater_ = CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + kLook, kLook, 0, 0,
                                                  [weak](CFRunLoopTimerRef) {
                                                      if (auto self = weak.lock())
                                                          self->closeOnceTheRunRests();
                                                  });
    // Common modes let the timer fire in any run-loop mode.
    CFRunLoopAddTimer(CFRunLoopGetMain(), closeLater_, kCFRunLoopCommonModes);
    return false;
}

void AppDelegate::OnTerminationSignal(int signal)
{
    auto& app = NSApplication::sharedApplication();
    // A delegate that is not an AppDelegate, or no delegate at all, makes the application
    // terminate directly.
    if (auto* delegate = dynamic_cast<AppDelegate*>(app.delegate()))
        delegate->terminationSignal(signal);
    else
        app.terminate(nullptr);
}

void AppDelegate::closeOnceTheRunRests()
{
    if (dfu && !dfu->CloseDue())
        return;
    stopWaitingToClose();
    // Read before CloseNow so the note matches the state before closing; with no controller it is
    // false and closeNote is never called.
    const bool pairing = dfu && dfu->AwaitingPairing();
    if (dfu)
        dfu->CloseNow();
    platform::appkit::GetBackend()->note(pairing ? dfu->closeNote() : "The update has ended: the updater closes.");
    closing_ = true;
    NSApplication::sharedApplication().terminate(this);
}

// Invalidating removes the timer from the run loop, and the release drops the created reference.
// Clearing the field makes later calls do nothing and lets a new refusal start a new timer.
void AppDelegate::stopWaitingToClose()
{
    if (!closeLater_)
        return;
    CFRunLoopTimerInvalidate(closeLater_);
    CFRelease(closeLater_);
    closeLater_ = nullptr;
}
