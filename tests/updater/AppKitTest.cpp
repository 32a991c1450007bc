// The window stand-in: views, window closing, application termination and
// NSApplicationMain, as seen through the recorder front end.
#include <gtest/gtest.h>

#include "TestBundle.h"
#include "platform/AppKit/AppKit.h"
#include "platform/AppKit/RecorderBackend.h"
#include "platform/CoreFoundation/CFRunLoop.h"

namespace {

using platform::appkit::RecorderBackend;

// Each test installs its own recorder as the back end before resetting the application, so the
// lines a test checks are only those its own calls produced.
class AppKitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder = std::make_shared<RecorderBackend>();
        platform::appkit::SetBackend(recorder);
        platform::appkit::ResetApplication();
    }
    // Resetting comes before the back end is detached, and running the run loop until idle lets
    // blocks a test queued with CFRunLoopPerformBlock run here rather than leak into the next
    // test.
    void TearDown() override
    {
        platform::appkit::ResetApplication();
        platform::appkit::SetBackend(nullptr);
        platform::RunLoopRunUntilIdle();
    }
    std::shared_ptr<RecorderBackend> recorder;
};

// Records every callback's name in `calls`, in order, and answers with `allowClose` and
// `allowTerminate`, so a test can refuse first and then agree.
struct Delegate : NSObject, NSWindowDelegate, NSApplicationDelegate {
    bool allowClose = true;
    bool allowTerminate = true;
    std::vector<std::string> calls;
    std::function<void()> onAwake;
    bool windowShouldClose(NSWindow*) override
    {
        calls.push_back("shouldClose");
        return allowClose;
    }
    void windowWillClose(const NSNotification&) override { calls.push_back("willClose"); }
    NSApplicationTerminateReply applicationShouldTerminate(NSApplication*) override
    {
        calls.push_back("shouldTerminate");
        return allowTerminate ? NSTerminateNow : NSTerminateCancel;
    }
    void applicationWillTerminate(const NSNotification&) override
    {
        calls.push_back("willTerminate");
        // The 7 set here is the status the termination and NSApplicationMain tests expect, so
        // seeing it shows this callback ran.
        NSApplication::sharedApplication().setTerminationStatus(7);
    }
    void awakeFromNib() override
    {
        calls.push_back("awake");
        if (onAwake)
            onAwake();
    }
};

TEST_F(AppKitTest, ViewsTellTheFrontEndWhatChanged)
{
    NSWindow window("w");
    auto label = std::make_shared<NSTextField>("label");
    auto bar = std::make_shared<NSProgressIndicator>("bar");
    auto button = std::make_shared<NSButton>("button");
    window.addSubview(label);
    window.addSubview(bar);
    window.addSubview(button);
    label->setStringValue("one");
    // The second call repeats the same text, so the recorder gets one "label text one" line, not
    // two.
    label->setStringValue("one");  // unchanged: not told
    bar->setMaxValue(200);
    bar->setDoubleValue(50);
    // From 50, adding 500 would give 550; the bar stops at its maximum 200, which is recorded as
    // "bar value 200" and makes fraction() 200/200 = 1.0.
    bar->incrementBy(500);  // kept within the range
    button->setHidden(true);
    window.setStyleMask(NSWindowStyleMaskTitled);
    window.makeKeyAndOrderFront();
    EXPECT_EQ(recorder->lines(),
              (std::vector<std::string>{"label text one", "bar range 0..200", "bar value 50", "bar value 200",
                                        "button hidden 1", "w style 0", "w visible 1"}));
    EXPECT_DOUBLE_EQ(bar->fraction(), 1.0);
    EXPECT_EQ(window.find<NSTextField>("label"), label);
    // find matches on name and type together: a text field named "label" is not returned when an
    // NSButton is asked for.
    EXPECT_FALSE(window.find<NSButton>("label"));
}

// performClick runs the action, with the button as sender, only while the button is both visible
// and enabled. Each refused click returns false, so `clicks` stays at 1.
TEST_F(AppKitTest, ClicksReachTheActionOnlyWhenShownAndEnabled)
{
    NSButton button("b");
    int clicks = 0;
    button.setAction([&](NSObject* sender) {
        EXPECT_EQ(sender, &button);
        ++clicks;
    });
    EXPECT_TRUE(button.performClick());
    button.setHidden(true);
    EXPECT_FALSE(button.performClick());
    button.setHidden(false);
    button.setEnabled(false);
    EXPECT_FALSE(button.performClick());
    EXPECT_EQ(clicks, 1);
}

TEST_F(AppKitTest, TheCloseBoxAsksTheStyleAndTheDelegate)
{
    Delegate delegate;
    NSWindow window("w");
    window.setDelegate(&delegate);
    window.makeKeyAndOrderFront();

    // Without NSWindowStyleMaskClosable the close is refused before the delegate is asked, which
    // is why `calls` is still empty.
    window.setStyleMask(NSWindowStyleMaskTitled);  // no close box
    EXPECT_FALSE(window.performClose());
    EXPECT_TRUE(delegate.calls.empty());

    window.setStyleMask(NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    delegate.allowClose = false;
    EXPECT_FALSE(window.performClose());
    EXPECT_TRUE(window.isVisible());

    delegate.allowClose = true;
    EXPECT_TRUE(window.performClose());
    EXPECT_FALSE(window.isVisible());
    // One shouldClose for the refused close and one for the accepted close; willClose follows only
    // the close that happened.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldClose", "shouldClose", "willClose"}));
}

TEST_F(AppKitTest, TerminationAsksTheDelegateOnce)
{
    Delegate delegate;
    auto& app = NSApplication::sharedApplication();
    app.setDelegate(&delegate);
    delegate.allowTerminate = false;
    app.terminate(nullptr);
    EXPECT_FALSE(app.isTerminated());
    delegate.allowTerminate = true;
    app.terminate(nullptr);
    // The third call finds the application already terminated, so the delegate is not asked again
    // and no second willTerminate is recorded.
    app.terminate(nullptr);  // carried out already
    EXPECT_TRUE(app.isTerminated());
    EXPECT_EQ(app.terminationStatus(), 7);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "shouldTerminate", "willTerminate"}));
    EXPECT_EQ(recorder->lines().back(), "application terminate");
}

// The function given to SetMainInterface stands in for the main interface file. NSApplicationMain
// loads it, calls awakeFromNib, shows the window, runs until terminated, and returns the
// termination status. The expired weak pointers show it let go of every loaded object.
TEST_F(AppKitTest, ApplicationMainLoadsShowsRunsAndReleases)
{
    std::weak_ptr<Delegate> weakDelegate;
    std::weak_ptr<NSWindow> weakWindow;
    platform::appkit::SetMainInterface([&] {
        auto delegate = std::make_shared<Delegate>();
        auto window = std::make_shared<NSWindow>("main");
        window->setDelegate(delegate.get());
        NSApplication::sharedApplication().setDelegate(delegate.get());
        delegate->onAwake = [window] {
            EXPECT_FALSE(window->isVisible());  // shown after awakeFromNib
            // Termination is queued on the main run loop rather than called here, so the window is
            // shown first: "main visible 1" comes before "application terminate".
            CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode,
                                  [] { NSApplication::sharedApplication().terminate(nullptr); });
        };
        weakDelegate = delegate;
        weakWindow = window;
        return platform::appkit::Nib{{delegate, window}};
    });
    char name[] = "test";
    char* argv[] = {name};
    EXPECT_EQ(NSApplicationMain(1, argv), 7);
    EXPECT_TRUE(weakDelegate.expired());
    EXPECT_TRUE(weakWindow.expired());
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"main visible 1", "application terminate"}));
    platform::appkit::SetMainInterface(nullptr);
}

// Terminating inside awakeFromNib, before the window would be shown, leaves "application
// terminate" as the only recorded line. Here argc is 0.
TEST_F(AppKitTest, TerminatingWhileLoadingNeverShowsTheWindow)
{
    platform::appkit::SetMainInterface([] {
        auto delegate = std::make_shared<Delegate>();
        delegate->onAwake = [] { NSApplication::sharedApplication().terminate(nullptr); };
        NSApplication::sharedApplication().setDelegate(delegate.get());
        return platform::appkit::Nib{{delegate, std::make_shared<NSWindow>("main")}};
    });
    char* argv[] = {nullptr};
    EXPECT_EQ(NSApplicationMain(0, argv), 7);
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"application terminate"}));
    platform::appkit::SetMainInterface(nullptr);
}

// TestBundle provides the bundle folder that imageNamed looks in. A name without its extension
// still finds the picture, while a missing file or a folder gives nothing.
TEST_F(AppKitTest, ImagesComeFromTheBundle)
{
    updater_test::TestBundle bundle;
    auto image = NSImage::imageNamed("q620-vorth-lumisk.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->path(), bundle.folder() + "/q620-vorth-lumisk.png");
    EXPECT_TRUE(NSImage::imageNamed("q620-vorth-lumisk"));  // the extension may be left out
    EXPECT_FALSE(NSImage::imageNamed("missing.png"));
    EXPECT_FALSE(NSImage::imageNamed("en.lproj"));  // a folder is no picture
}

}  // namespace
