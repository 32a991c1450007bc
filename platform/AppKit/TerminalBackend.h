#pragma once
// The terminal front end of the window stand-in.
//
// - When a window is shown: its title, then the texts of its visible text
//   fields, the rows of its tables (once), its progress bars and buttons,
//   in the order of its views.
// - Afterwards: each new text of a visible text field on a line of its own;
//   a progress bar drawn in place ("\r") on a terminal, or one line per
//   10 % step when the output is not a terminal.
// - A shown default button (key equivalent "\r") asks for Enter on the
//   input, read through a CFFileDescriptor on the main run loop; a shown
//   cancel button (key equivalent "\033") clicks itself, since a terminal
//   has nothing left to show once the window may close.
// - SIGINT is the close box of the shown window (performClose:); a refusal
//   is printed.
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
    int terminal = -1;            // 1 or 0; -1: whether outFd is a terminal
    bool handleInterrupt = true;  // SIGINT as the close box
    int barWidth = 40;
  };

  TerminalBackend();
  explicit TerminalBackend(Options options);
  ~TerminalBackend() override;  // main thread; restores the SIGINT handling

  void windowChanged(NSWindow& window, Change change) override;
  void viewChanged(NSView& view, Change change) override;
  void applicationWillTerminate() override;

  // What SIGINT does (also for tests): the close box of the shown window.
  void interrupt();
  // A line of the program's own (the demo's account of what happens),
  // printed between the window's lines.
  void note(const std::string& text);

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
  static void onInterruptPipe(CFFileDescriptorRef f, CFOptionFlags types, void* info);
  void readInput();
  void stopInputLater();

  Options options_;
  bool terminal_ = false;
  NSWindow* shown_ = nullptr;
  std::map<const NSView*, std::string> printed_;  // the last text shown per field
  std::map<const NSView*, long> barStep_;         // the last step or percentage shown per bar
  bool notesShown_ = false;
  bool barDrawn_ = false;                         // a bar line is open (terminal)
  std::weak_ptr<NSView> enterButton_;             // waiting for Enter
  bool inputClosed_ = false;
  CFFileDescriptorRef input_ = nullptr;
  CFRunLoopSourceRef inputSource_ = nullptr;
  int interruptPipe_[2] = {-1, -1};
  CFFileDescriptorRef interrupt_ = nullptr;
  CFRunLoopSourceRef interruptSource_ = nullptr;
  bool interruptInstalled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for blocks queued on the main loop
};

}  // namespace platform::appkit
