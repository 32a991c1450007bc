// The terminal front end: what it prints for a window, how the progress bar
// looks on a terminal and off it, Enter on the input, the self-clicking close
// button, the program's own lines and a terminal that is gone; the signals
// that ask the program to end, delivered on the main run loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/AppKit/AppKit.h"
#include "platform/AppKit/TerminalBackend.h"
#include "platform/AppKit/TerminationSignals.h"
#include "platform/CoreFoundation/CFRunLoop.h"

namespace {

using platform::appkit::TerminalBackend;

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0);
        ::fcntl(fd[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void closeWrite()
    {
        ::close(fd[1]);
        fd[1] = -1;
    }
    void closeRead()
    {
        ::close(fd[0]);
        fd[0] = -1;
    }
    std::string drain()
    {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

bool pumpUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        platform::RunLoopRunFor(0.005);
    }
    return true;
}

struct CloseDelegate : NSWindowDelegate {
    bool allow = false;
    int closes = 0;
    bool windowShouldClose(NSWindow*) override { return allow; }
    void windowWillClose(const NSNotification&) override { ++closes; }
};

class TerminalTest : public ::testing::Test {
protected:
    void make(int terminal, bool closeWithoutInput = true)
    {
        TerminalBackend::Options options;
        options.closeWithoutInput = closeWithoutInput;
        options.outFd = out.fd[1];
        options.inFd = in.fd[0];
        options.terminal = terminal;
        options.barWidth = 10;
        backend = std::make_shared<TerminalBackend>(options);
        platform::appkit::SetBackend(backend);

        window = std::make_shared<NSWindow>("main");
        window->setTitle("Title");
        label = std::make_shared<NSTextField>("fixed");
        label->setStringValue("A fixed text");
        instructions = std::make_shared<NSTextField>("instructions");
        notes = std::make_shared<NSTableView>("notes");
        bar = std::make_shared<NSProgressIndicator>("bar");
        bar->setHidden(true);
        start = std::make_shared<NSButton>("start");
        start->setTitle("Start");
        start->setKeyEquivalent("\r");
        start->setHidden(true);
        start->setAction([this](NSObject*) { ++starts; });
        close = std::make_shared<NSButton>("close");
        close->setKeyEquivalent("\033");
        close->setHidden(true);
        close->setAction([this](NSObject*) { ++closeClicks; });
        for (std::shared_ptr<NSView> v :
             std::initializer_list<std::shared_ptr<NSView>>{label, notes, instructions, bar, start, close})
            window->addSubview(v);
        window->setDelegate(&delegate);
        notes->setDataSource(&rows);
    }
    void TearDown() override
    {
        window.reset();
        platform::appkit::SetBackend(nullptr);
        backend.reset();
        platform::RunLoopRunUntilIdle();
    }

    struct Rows : NSTableViewDataSource {
        std::vector<std::string> lines{"* one note"};
        NSInteger numberOfRowsInTableView(NSTableView*) override { return NSInteger(lines.size()); }
        std::optional<std::string> tableView_objectValueForTableColumn_row(NSTableView*, NSTableColumn*,
                                                                           NSInteger row) override
        {
            return lines.at(size_t(row));
        }
    } rows;

    Pipe out, in;
    CloseDelegate delegate;
    std::shared_ptr<TerminalBackend> backend;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<NSTextField> label, instructions;
    std::shared_ptr<NSTableView> notes;
    std::shared_ptr<NSProgressIndicator> bar;
    std::shared_ptr<NSButton> start, close;
    int starts = 0, closeClicks = 0;
};

TEST_F(TerminalTest, ShowsTheWindowThenEachNewInstructionAndBarStepsOffATerminal)
{
    make(0);
    instructions->setStringValue("not shown before the window");
    instructions->setStringValue("Checking");
    EXPECT_EQ(out.drain(), "");
    window->makeKeyAndOrderFront();
    EXPECT_EQ(out.drain(), "== Title ==\nA fixed text\n  * one note\nChecking\n");

    instructions->setStringValue("Checking");  // the same text again
    notes->reloadData();                       // the notes are shown once
    instructions->setStringValue("Updating");
    bar->setMaxValue(1000);
    bar->setHidden(false);
    for (double v : {50.0, 99.0, 100.0, 150.0, 250.0, 999.0, 1000.0})
        bar->setDoubleValue(v);
    instructions->setStringValue("Done");
    // 99.9 % is not yet 100 %; the steps passed on the way up each have their line.
    EXPECT_EQ(out.drain(),
              "Updating\nProgress: 0 %\nProgress: 10 %\nProgress: 20 %\nProgress: 30 %\nProgress: 40 %\n"
              "Progress: 50 %\nProgress: 60 %\nProgress: 70 %\nProgress: 80 %\nProgress: 90 %\nProgress: 100 %\n"
              "Done\n");
}

// The mouse's bar: its last value before the end is 83 % (the images of 20480
// bytes of 24576), then the end. Off a terminal the 90 % step is shown on the
// way; a bar that goes back (a new transfer) starts again from its value.
TEST_F(TerminalTest, OffATerminalEveryStepTheBarPassesIsShown)
{
    make(0);
    window->makeKeyAndOrderFront();
    out.drain();
    bar->setMaxValue(24576);
    bar->setDoubleValue(16000);
    bar->setHidden(false);  // shown at 65 %: its step only
    for (double v : {16100.0, 20480.0, 24576.0})
        bar->setDoubleValue(v);
    EXPECT_EQ(out.drain(), "Progress: 60 %\nProgress: 70 %\nProgress: 80 %\nProgress: 90 %\nProgress: 100 %\n");
    bar->setDoubleValue(0);
    bar->setDoubleValue(2458);
    EXPECT_EQ(out.drain(), "Progress: 0 %\nProgress: 10 %\n");
}

// A text that only grew by lines below the one shown prints the new lines;
// a note that repeats the line just written is not written again.
TEST_F(TerminalTest, AGrownTextPrintsItsNewLinesAndANoteIsNotRepeated)
{
    make(0);
    window->makeKeyAndOrderFront();
    out.drain();
    instructions->setStringValue("Updating");
    instructions->setStringValue("Updating\nClosing later");
    backend->note("Closing later");
    backend->note("Another note");
    instructions->setStringValue("Updatin");  // not a growth: the whole text
    instructions->setStringValue("Other\nClosing later");
    EXPECT_EQ(out.drain(), "Updating\nClosing later\nAnother note\nUpdatin\nOther\nClosing later\n");
}

TEST_F(TerminalTest, OnATerminalTheBarIsDrawnInPlace)
{
    make(1);
    window->makeKeyAndOrderFront();
    out.drain();
    bar->setHidden(false);
    bar->setDoubleValue(50);
    bar->setDoubleValue(50.2);  // the same percentage: not drawn again
    bar->setDoubleValue(100);
    instructions->setStringValue("Next");
    EXPECT_EQ(out.drain(), "\r[----------]   0 %\r[#####-----]  50 %\r[##########] 100 %\nNext\n");
}

TEST_F(TerminalTest, EnterClicksTheDefaultButton)
{
    make(0);
    window->makeKeyAndOrderFront();
    out.drain();
    start->setHidden(false);
    EXPECT_EQ(out.drain(), "Press Enter: Start\n");
    ASSERT_EQ(::write(in.fd[1], "\n", 1), 1);
    ASSERT_TRUE(pumpUntil([&] { return starts == 1; }));
    // Hidden buttons take no Enter.
    start->setHidden(true);
    ASSERT_EQ(::write(in.fd[1], "\n", 1), 1);
    platform::RunLoopRunFor(0.02);
    EXPECT_EQ(starts, 1);
}

// Nothing can press Start once the input has ended: nothing is clicked, and
// the window is asked to close (as its close box asks: its delegate decides),
// whether the input ends while Start is shown or before it is shown.
TEST_F(TerminalTest, TheEndOfTheInputWhileStartIsShownClosesTheWindow)
{
    make(0);
    delegate.allow = true;
    window->makeKeyAndOrderFront();
    start->setHidden(false);
    in.closeWrite();
    ASSERT_TRUE(pumpUntil([&] { return delegate.closes == 1; }));
    EXPECT_EQ(starts, 0);
    EXPECT_NE(out.drain().find("Start: no input to read: the window closes."), std::string::npos);
}

TEST_F(TerminalTest, StartShownAfterTheInputEndedClosesTheWindow)
{
    make(0);
    delegate.allow = true;
    window->makeKeyAndOrderFront();
    start->setHidden(false);
    in.closeWrite();
    ASSERT_TRUE(pumpUntil([&] { return delegate.closes == 1; }));
    // Shown again (the window back): the end of the input is known already.
    window->makeKeyAndOrderFront();
    start->setHidden(true);
    start->setHidden(false);
    ASSERT_TRUE(pumpUntil([&] { return delegate.closes == 2; }));
    EXPECT_EQ(starts, 0);
}

// Told to wait (something else presses Start), the terminal only says that
// there is no input.
TEST_F(TerminalTest, ToldToWaitTheEndOfTheInputClicksNothing)
{
    make(0, false);
    delegate.allow = true;
    window->makeKeyAndOrderFront();
    start->setHidden(false);
    in.closeWrite();
    platform::RunLoopRunFor(0.02);
    EXPECT_EQ(starts, 0);
    start->setHidden(true);
    start->setHidden(false);
    EXPECT_NE(out.drain().find("Start: no input to read (interrupt to quit)."), std::string::npos);
    EXPECT_EQ(delegate.closes, 0);
}

TEST_F(TerminalTest, TheCloseButtonClicksItself)
{
    make(0);
    window->makeKeyAndOrderFront();
    close->setHidden(false);
    ASSERT_TRUE(pumpUntil([&] { return closeClicks == 1; }));
}

// A line of the program's own comes between the window's. Once the terminal
// is gone (nothing reads it any more), its lines are dropped and nothing ends
// the program: SIGPIPE is ignored while the termination signals are watched.
TEST_F(TerminalTest, TheProgramsOwnLinesAndATerminalThatIsGone)
{
    platform::appkit::TerminationSignals signals([](int) {});
    ASSERT_TRUE(signals.installed());
    make(0);
    window->makeKeyAndOrderFront();
    out.drain();
    instructions->setStringValue("Working");
    backend->note("A line of the program's own");
    EXPECT_EQ(out.drain(), "Working\nA line of the program's own\n");
    out.closeRead();
    instructions->setStringValue("Nobody reads this");
    backend->note("Nor this");
    bar->setHidden(false);
    bar->setDoubleValue(50);
    SUCCEED();  // still running
}

// SIGINT, SIGTERM and SIGHUP come on the main run loop, each to the handler;
// the previous handling is back once the watcher goes.
TEST(TerminationSignals, DeliveredOnTheMainRunLoop)
{
    std::vector<int> received;
    {
        platform::appkit::TerminationSignals signals([&](int signal) { received.push_back(signal); });
        ASSERT_TRUE(signals.installed());
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            ::raise(signal);
            ASSERT_TRUE(pumpUntil([&] { return !received.empty() && received.back() == signal; })) << signal;
        }
        // A second watcher is not installed beside the first.
        platform::appkit::TerminationSignals second([](int) {});
        EXPECT_FALSE(second.installed());
    }
    EXPECT_EQ(received, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
