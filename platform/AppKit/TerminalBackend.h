#pragma once
// The terminal front end of the window stand-in.
//
// - When a window is shown: its title, then the texts of its visible text
//   fields, the rows of its tables (once), its progress bars and buttons,
//   in the order of its views.
// - Afterwards: each new text of a visible text field on a line of its own
//   (a text that only grew by lines below the one shown: those lines);
//   a progress bar drawn in place ("\r") on a terminal, or one line per
//   10 % step when the output is not a terminal (each step the bar reached,
//   the steps it jumped over included).
// - A shown default button (key equivalent "\r") asks for Enter on the
//   input, read through a CFFileDescriptor on the main run loop (with no
//   input to read, the window is closed instead, unless told otherwise); a shown
//   cancel button (key equivalent "\033") clicks itself, since a terminal
//   has nothing left to show once the window may close.
// - Writes to a terminal that is gone fail and are dropped (the program
//   ignores SIGPIPE while it runs: platform/AppKit/TerminationSignals.h).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/AppKit/Backend.h"
#include "platform/CoreFoundation/CFRunLoop.h"

class NSButton;
class NSProgressIndicator;
class NSTableView;
class NSTextField;

namespace platform::appkit {

class TerminalBackend : public IBackend {
public:
    struct Options {
        int outFd = 1;
        int inFd = 0;
        int terminal = -1;  // 1 or 0; -1: whether outFd is a terminal
        int barWidth = 40;
        // A default button shown with no input to read (or the input ending
        // while one is shown) closes the window, as its close box would:
        // nothing could press it. Off: it waits (something else presses it).
        bool closeWithoutInput = true;
    };

    TerminalBackend();
    explicit TerminalBackend(Options options);
    ~TerminalBackend() override;  // main thread

    void windowChanged(NSWindow& window, Change change) override;
    void viewChanged(NSView& view, Change change) override;
    void applicationWillTerminate() override;

    // A line of the program's own (the demo's account of what happens, why it
    // does not end yet), printed between the window's lines; not when it
    // repeats the line written last.
    void note(const std::string& text) override;
    // Its lines stay: the last words were said as the window's text.
    bool textOutlivesTheProgram() const override { return true; }
    void lastWords(const std::string&) override {}

private:
    void show(NSWindow& window);
    void line(const std::string& text);
    void write(const std::string& text);
    void showText(NSTextField& field);
    void showRows(NSTableView& table);
    void showBar(NSProgressIndicator& bar);
    void endBar();
    void showButton(NSButton& button);
    void watchInput(bool on);
    static void onInput(CFFileDescriptorRef f, CFOptionFlags types, void* info);
    void readInput();
    void stopInputLater();
    // Nothing can press the default button: said, and the window closed.
    void noInputFor(NSButton& button);

    Options options_;
    bool terminal_ = false;
    NSWindow* shown_ = nullptr;
    std::map<const NSView*, std::string> printed_;  // the last text shown per field
    std::map<const NSView*, long> barStep_;         // the last step or percentage shown per bar
    bool notesShown_ = false;
    std::string lastLine_;               // the last line written
    bool barDrawn_ = false;              // a bar line is open (terminal)
    std::weak_ptr<NSView> enterButton_;  // waiting for Enter
    bool inputClosed_ = false;
    CFFileDescriptorRef input_ = nullptr;
    CFRunLoopSourceRef inputSource_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for blocks queued on the main loop
};

}  // namespace platform::appkit
