#pragma once
// The application's delegate and the owner of its one window: it holds the
// window's controls, owns the update controller and passes the window's
// events to it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AppKit/AppKit.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "UpdateView.h"

class CQ620DFUDlg;

class AppDelegate : public NSObject,
                    public NSApplicationDelegate,
                    public NSWindowDelegate,
                    public NSTableViewDataSource,
                    public NSTableViewDelegate,
                    public UpdateView,
                    public std::enable_shared_from_this<AppDelegate> {
public:
    // Makes the controller in init (tests and the demo put their own here).
    using ControllerFactory = std::function<std::unique_ptr<CQ620DFUDlg>(std::weak_ptr<AppDelegate>)>;
    static ControllerFactory& controllerFactory();

    AppDelegate();
    ~AppDelegate() override;

    // Creates the controller (a controller held before is deleted).
    void init();
    void awakeFromNib() override;

    NSApplicationTerminateReply applicationShouldTerminate(NSApplication* app) override;
    void applicationWillTerminate(const NSNotification& notification) override;
    bool windowShouldClose(NSWindow* window) override;
    void windowWillClose(const NSNotification& notification) override;
    NSInteger numberOfRowsInTableView(NSTableView* tableView) override;
    std::optional<std::string> tableView_objectValueForTableColumn_row(NSTableView* tableView, NSTableColumn* column,
                                                                       NSInteger row) override;
    NSIndexSet tableView_selectionIndexesForProposedSelection(NSTableView* tableView,
                                                              const NSIndexSet& proposed) override;
    void onStartButtonClicked(NSObject* sender);
    void onCloseButtonClicked(NSObject* sender);
    void OnBnClickedClose();
    void endProcessActivity();
    // A signal that asks the program to end (SIGINT, SIGTERM, SIGHUP), on the
    // main run loop: as the window's close box. Every way to close (the close
    // box, the quit action, a signal) refused while the update runs is
    // remembered, said in the window and on a line, and done once it is due
    // (the controller's RequestClose and CloseDue).
    void terminationSignal(int signal);
    // The same for the shared application's delegate (or the application
    // itself without one): what the program hands its termination signals to.
    static void OnTerminationSignal(int signal);

    // The window as the update controller sees it.
    void setFixedTexts(const FixedTexts& texts) override;
    void setReleaseNotes(std::vector<std::string> notes) override;
    void showDeviceImage(const std::string& name) override;
    void beginProcessActivity(const std::string& reason) override;
    void setInstruction(const std::string& text) override;
    std::string instruction() const override;
    void showProgress(bool show) override;
    void setProgressRange(double min, double max) override;
    void setProgress(double value) override;
    void addProgress(double delta) override;
    double progress() const override;
    bool startHidden() const override;
    void showStart(bool show) override;
    void showCloseButton(bool show) override;
    void enableCloseBox(bool enable) override;
    bool textOutlivesTheProgram() const override;

    // The window's controls (outlets).
    std::shared_ptr<NSWindow> mainWindow;
    std::shared_ptr<NSButton> startButton;
    std::shared_ptr<NSButton> closeButton;
    std::shared_ptr<NSImageView> deviceImageView;
    std::shared_ptr<NSProgressIndicator> progressBar;
    std::shared_ptr<NSTableView> releaseNotesTableView;
    std::shared_ptr<NSTextField> dfuMessageLabel;
    std::shared_ptr<NSTextField> dfuWaitMessageLabel;
    std::shared_ptr<NSTextField> releaseNotesTitleLabel;
    std::shared_ptr<NSTextField> instructionsLabel;
    std::shared_ptr<NSTextField> countdownLabel;
    std::uint64_t activity = 0;  // 0: none
    std::vector<std::string> releaseNotes;
    std::unique_ptr<CQ620DFUDlg> dfu;

private:
    // True: close now; else the close is remembered (the first time, the
    // controller's note is said and the run is watched until it is due).
    bool closeNowOrRemember();
    void closeOnceTheRunRests();
    void stopWaitingToClose();
    CFRunLoopTimerRef closeLater_ = nullptr;  // looks whether the remembered close can be done
    bool closing_ = false;                    // the close was granted: termination follows
};

// The application's interface file: the window with its controls, connected
// to a new delegate, which becomes the shared application's delegate.
platform::appkit::Nib LoadMainWindow();
