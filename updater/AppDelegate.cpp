#include "AppDelegate.h"

#include "Q620DFUDlg.h"
#include "platform/Foundation/NSProcessInfo.h"

AppDelegate::ControllerFactory& AppDelegate::controllerFactory()
{
    static ControllerFactory factory;
    return factory;
}

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate()
{
    // The controller goes first: it stops the receiver library's events and
    // withdraws its timers while the window still stands.
    dfu.reset();
}

void AppDelegate::init()
{
    dfu.reset();
    auto& factory = controllerFactory();
    dfu = factory ? factory(weak_from_this()) : std::make_unique<CQ620DFUDlg>(weak_from_this());
}

void AppDelegate::awakeFromNib()
{
    if (dfu)
        dfu->OnInitDialog();
}

NSApplicationTerminateReply AppDelegate::applicationShouldTerminate(NSApplication*)
{
    // Never while the receiver is being flashed, window or not.
    if (dfu && dfu->receiverUpdateRunning)
        return NSTerminateCancel;
    if (mainWindow && mainWindow->isVisible())
        return dfu && !dfu->AllowClose() ? NSTerminateCancel : NSTerminateNow;
    return NSTerminateNow;
}

void AppDelegate::applicationWillTerminate(const NSNotification&)
{
    if (!dfu)
        return;
    dfu->OnClose();
    NSApplication::sharedApplication().setTerminationStatus(dfu->ExitStatus());
}

bool AppDelegate::windowShouldClose(NSWindow* window)
{
    if (window == mainWindow.get())
        return !dfu || dfu->AllowClose();
    return true;
}

void AppDelegate::windowWillClose(const NSNotification&) { NSApplication::sharedApplication().terminate(this); }

void AppDelegate::setReleaseNotes(std::vector<std::string> notes)
{
    releaseNotes = std::move(notes);
    if (releaseNotesTableView)
        releaseNotesTableView->reloadData();
}

NSInteger AppDelegate::numberOfRowsInTableView(NSTableView*) { return static_cast<NSInteger>(releaseNotes.size()); }

std::optional<std::string> AppDelegate::tableView_objectValueForTableColumn_row(NSTableView*, NSTableColumn*,
                                                                                NSInteger row)
{
    if (row >= 0 && static_cast<std::size_t>(row) < releaseNotes.size())
        return releaseNotes[static_cast<std::size_t>(row)];
    return std::nullopt;
}

NSIndexSet AppDelegate::tableView_selectionIndexesForProposedSelection(NSTableView*, const NSIndexSet&)
{
    return {};
}

void AppDelegate::onStartButtonClicked(NSObject*)
{
    if (dfu)
        dfu->OnBnClickedStart();
}

void AppDelegate::onCloseButtonClicked(NSObject*) { OnBnClickedClose(); }

void AppDelegate::OnBnClickedClose() { NSApplication::sharedApplication().terminate(this); }

void AppDelegate::beginProcessActivity(const std::string& reason)
{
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
