// The application's interface file: the one window, its controls with the
// names of the delegate's outlets, their first state, and their connections.
#include "AppDelegate.h"

namespace {

template <class T>
std::shared_ptr<T> add(NSWindow& window, const char* outlet, bool hidden = false)
{
    auto view = std::make_shared<T>(outlet);
    view->setHidden(hidden);
    window.addSubview(view);
    return view;
}

}  // namespace

platform::appkit::Nib LoadMainWindow()
{
    auto delegate = std::make_shared<AppDelegate>();
    delegate->init();

    auto window = std::make_shared<NSWindow>(
        "mainWindow", NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable);
    delegate->mainWindow = window;
    delegate->deviceImageView = add<NSImageView>(*window, "deviceImageView");
    delegate->dfuMessageLabel = add<NSTextField>(*window, "dfuMessageLabel");
    delegate->dfuWaitMessageLabel = add<NSTextField>(*window, "dfuWaitMessageLabel");
    delegate->releaseNotesTitleLabel = add<NSTextField>(*window, "releaseNotesTitleLabel");
    delegate->releaseNotesTableView = add<NSTableView>(*window, "releaseNotesTableView");
    delegate->instructionsLabel = add<NSTextField>(*window, "instructionsLabel");
    delegate->countdownLabel = add<NSTextField>(*window, "countdownLabel");
    delegate->progressBar = add<NSProgressIndicator>(*window, "progressBar", true);
    delegate->startButton = add<NSButton>(*window, "startButton", true);
    delegate->closeButton = add<NSButton>(*window, "closeButton", true);

    // The instruction keeps room for an error and its reasons, the last line
    // for a line of its own: the window does not grow when they show.
    delegate->instructionsLabel->setReservedLines(5);
    delegate->countdownLabel->setReservedLines(1);
    delegate->startButton->setKeyEquivalent("\r");
    delegate->closeButton->setKeyEquivalent("\033");
    std::weak_ptr<AppDelegate> weak = delegate;
    delegate->startButton->setAction([weak](NSObject* sender) {
        if (auto d = weak.lock())
            d->onStartButtonClicked(sender);
    });
    delegate->closeButton->setAction([weak](NSObject* sender) {
        if (auto d = weak.lock())
            d->onCloseButtonClicked(sender);
    });
    window->setDelegate(delegate.get());
    delegate->releaseNotesTableView->setDataSource(delegate.get());
    delegate->releaseNotesTableView->setDelegate(delegate.get());
    NSApplication::sharedApplication().setDelegate(delegate.get());

    return platform::appkit::Nib{{delegate, window}};
}
