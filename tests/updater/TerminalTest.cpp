// The terminal front end: what it prints for a window, how the progress bar
// looks on a terminal and off it, Enter on the input, the self-clicking close
// button and the interrupt as the close box.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/AppKit/AppKit.h"
#include "platform/AppKit/TerminalBackend.h"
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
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
    void make(int terminal, bool interrupt = false)
    {
        TerminalBackend::Options options;
        options.outFd = out.fd[1];
        options.inFd = in.fd[0];
        options.terminal = terminal;
        options.handleInterrupt = interrupt;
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
        for (std::shared_ptr<NSView> v : std::initializer_list<std::shared_ptr<NSView>>{label, notes, instructions, bar,
                                                                                        start, close})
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
    notes->reloadData();                        // the notes are shown once
    instructions->setStringValue("Updating");
    bar->setMaxValue(1000);
    bar->setHidden(false);
    for (double v : {50.0, 99.0, 100.0, 150.0, 250.0, 999.0, 1000.0})
        bar->setDoubleValue(v);
    instructions->setStringValue("Done");
    EXPECT_EQ(out.drain(), "Updating\nProgress: 0 %\nProgress: 10 %\nProgress: 20 %\nProgress: 100 %\nDone\n");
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

TEST_F(TerminalTest, TheEndOfTheInputClicksNothing)
{
    make(0);
    window->makeKeyAndOrderFront();
    start->setHidden(false);
    in.closeWrite();
    platform::RunLoopRunFor(0.02);
    EXPECT_EQ(starts, 0);
    start->setHidden(true);
    start->setHidden(false);
    EXPECT_NE(out.drain().find("Start: no input to read"), std::string::npos);
}

TEST_F(TerminalTest, TheCloseButtonClicksItself)
{
    make(0);
    window->makeKeyAndOrderFront();
    close->setHidden(false);
    ASSERT_TRUE(pumpUntil([&] { return closeClicks == 1; }));
}

TEST_F(TerminalTest, InterruptIsTheCloseBox)
{
    make(0, true);
    window->makeKeyAndOrderFront();
    out.drain();
    ::raise(SIGINT);
    ASSERT_TRUE(pumpUntil([&] { return out.drain() == "The window cannot be closed now.\n"; }));
    delegate.allow = true;
    ::raise(SIGINT);
    ASSERT_TRUE(pumpUntil([&] { return delegate.closes == 1; }));
    EXPECT_FALSE(window->isVisible());
}

}  // namespace
