/*
 * Writes the state of the shown window to an output descriptor as lines, and reads Enter presses
 * from an input descriptor on the main run loop. windowChanged adopts a window when it becomes
 * visible and forgets it when it is hidden; viewChanged then redraws only views of that window.
 * Per-field last texts and per-bar last steps keep unchanged values from being printed again, and
 * barDrawn_ marks an unterminated bar line that any other line must end first. Blocks queued on
 * the main loop hold weak pointers, to a view or to alive_, so they do nothing once their object
 * is gone.
 */
#include "platform/AppKit/TerminalBackend.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/AppKit/NSApplication.h"

namespace platform::appkit {

namespace {

void addToMainLoop(CFFileDescriptorRef f, CFRunLoopSourceRef& source)
{
    // CFFileDescriptor callbacks fire once per enable, which is why readInput enables them again
    // after each read.
    source = CFFileDescriptorCreateRunLoopSource(nullptr, f, 0);
    CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
    CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
}

void dropDescriptor(CFFileDescriptorRef& f, CFRunLoopSourceRef& source)
{
    // Invalidated before release so no further callout arrives; both pointers are nulled, so a
    // second call does nothing.
    if (f)
        CFFileDescriptorInvalidate(f);
    if (source)
        CFRelease(source);
    if (f)
        CFRelease(f);
    f = nullptr;
    source = nullptr;
}

}  // namespace

TerminalBackend::TerminalBackend() : TerminalBackend(Options()) {}

TerminalBackend::TerminalBackend(Options options) : options_(options)
{
    // A terminal option of -1 asks isatty about outFd; any other nonzero value forces terminal
    // output, and 0 forces line output.
    terminal_ = options_.terminal < 0 ? ::isatty(options_.outFd) == 1 : options_.terminal != 0;
}

// Drops the input descriptor so no callout can reach a destroyed backend.
TerminalBackend::~TerminalBackend() { watchInput(false); }

void TerminalBackend::write(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(options_.outFd, text.data() + done, text.size() - done);
        // An interrupted write is retried; any other failure or a zero-byte write drops the rest
        // of the text.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the terminal is gone (EIO, EPIPE): the line is dropped
        done += static_cast<size_t>(n);
    }
}

void TerminalBackend::line(const std::string& text)
{
    // Ends an open bar line first, so text never continues a bar drawn with "\r".
    endBar();
    write(text + "\n");
    // Keeps only the part after the last newline; with no newline, rfind's npos plus one wraps to
    // 0 and the whole text is kept. For example, "a\nb" keeps "b".
    lastLine_ = text.substr(text.rfind('\n') + 1);
}

void TerminalBackend::note(const std::string& text)
{
    // A note that the window's text has just said is not said twice.
    if (text != lastLine_)
        line(text);
}

void TerminalBackend::endBar()
{
    if (!barDrawn_)
        return;
    barDrawn_ = false;
    // The newline closes the bar line so the next output starts on a line of its own.
    write("\n");
}

void TerminalBackend::windowChanged(NSWindow& window, Change change)
{
    if (change == kChangeVisible) {
        if (window.isVisible()) {
            show(window);
        } else if (shown_ == &window) {
            endBar();
            watchInput(false);
            shown_ = nullptr;
        }
    } else if (change == kChangeTitle && shown_ == &window) {
        line("== " + window.title() + " ==");
    }
}

void TerminalBackend::show(NSWindow& window)
{
    // Runs each time the window becomes visible. printed_ and notesShown_ persist, so texts and
    // rows already printed are not printed again.
    shown_ = &window;
    if (!window.title().empty())
        line("== " + window.title() + " ==");
    for (const auto& view : window.subviews()) {
        if (view->isHidden())
            continue;
        // Each view is handled by the first of these casts that matches; views of other kinds
        // print nothing.
        if (auto* field = dynamic_cast<NSTextField*>(view.get()))
            showText(*field);
        else if (auto* table = dynamic_cast<NSTableView*>(view.get()))
            showRows(*table);
        else if (auto* bar = dynamic_cast<NSProgressIndicator*>(view.get()))
            showBar(*bar);
        else if (auto* button = dynamic_cast<NSButton*>(view.get()))
            showButton(*button);
    }
}

void TerminalBackend::viewChanged(NSView& view, Change change)
{
    // Nothing prints while no window is shown, nor for views of another window.
    if (!shown_ || view.window() != shown_)
        return;
    if (auto* field = dynamic_cast<NSTextField*>(&view)) {
        if (change == kChangeText || change == kChangeHidden)
            showText(*field);
    } else if (auto* bar = dynamic_cast<NSProgressIndicator*>(&view)) {
        // A bar reacts to any change. Hiding it forgets its step, so a bar shown again starts
        // over, and closes an open bar line.
        if (view.isHidden()) {
            barStep_.erase(&view);
            endBar();
        } else {
            showBar(*bar);
        }
    } else if (auto* table = dynamic_cast<NSTableView*>(&view)) {
        if (change == kChangeRows && !view.isHidden())
            showRows(*table);
    } else if (auto* button = dynamic_cast<NSButton*>(&view)) {
        // A button reacts only to hidden and enabled changes; a new title is not printed.
        if (change != kChangeHidden && change != kChangeEnabled)
            return;
        if (!button->isHidden() && button->isEnabled()) {
            showButton(*button);
        } else if (enterButton_.lock().get() == &view) {
            enterButton_.reset();
            watchInput(false);
        }
    }
}

void TerminalBackend::showText(NSTextField& field)
{
    const std::string& text = field.stringValue();
    if (field.isHidden() || text.empty())
        return;
    // The entry is created empty on first use, so a field's first text always prints in full.
    auto& last = printed_[&field];
    if (last == text)
        return;
    // A text that only grew by lines below the one shown: the new lines.
    const bool grew = !last.empty() && text.size() > last.size() + 1 && text.compare(0, last.size(), last) == 0 &&
                      text[last.size()] == '\n';
    const std::string added = grew ? text.substr(last.size() + 1) : text;
    last = text;
    line(added);
}

void TerminalBackend::showRows(NSTableView& table)
{
    // Rows are printed once for the whole backend, across all tables. An empty table leaves the
    // flag false, so a later rows change still prints.
    if (notesShown_)
        return;
    const NSInteger rows = table.numberOfRows();
    for (NSInteger row = 0; row < rows; ++row)
        if (auto text = table.objectValue(row))
            line("  " + *text);
    notesShown_ = rows > 0;
}

void TerminalBackend::showBar(NSProgressIndicator& bar)
{
    const double fraction = std::clamp(bar.fraction(), 0.0, 1.0);
    const long percent = std::lround(fraction * 100);
    auto found = barStep_.find(&bar);
    if (terminal_) {
        // On a terminal the bar is redrawn only when the percentage changed, or when another line
        // has closed the bar line.
        if (barDrawn_ && found != barStep_.end() && found->second == percent)
            return;
        barStep_[&bar] = percent;
        const int width = std::max(options_.barWidth, 1);
        // For example, a width of 40 and a fraction of 0.5 give 20 '#' and 20 '-', then " 50 %"
        // with the digits padded to three columns.
        const int filled = static_cast<int>(std::lround(fraction * width));
        std::string text = "\r[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
        const std::string digits = std::to_string(percent);
        text += std::string(3 - std::min<size_t>(3, digits.size()), ' ') + digits + " %";
        write(text);
        barDrawn_ = true;
    } else {
        // A step is shown once the bar has reached it (99.9 % is not 100 %),
        // and every step the bar passed on its way up has its line: a bar
        // that jumps from 83 % to its end shows 90 % too. A bar that goes
        // back (a new transfer) starts again from where it is.
        const long step = static_cast<long>(std::floor(fraction * 10 + 1e-9));
        long from = step;
        if (found != barStep_.end()) {
            if (found->second == step)
                return;
            if (found->second < step)
                from = found->second + 1;
        }
        barStep_[&bar] = step;
        for (long shown = from; shown <= step; ++shown)
            line("Progress: " + std::to_string(shown * 10) + " %");
    }
}

void TerminalBackend::showButton(NSButton& button)
{
    // An Enter button that is already waiting is not announced again.
    if (button.keyEquivalent() == "\r") {
        if (enterButton_.lock().get() == &button)
            return;
        enterButton_ = button.weak_from_this();
        // When the input has already ended, the prompt is replaced by noInputFor.
        if (inputClosed_) {
            noInputFor(button);
            return;
        }
        line("Press Enter: " + button.title());
        watchInput(true);
    } else if (button.keyEquivalent() == "\033") {
        std::weak_ptr<NSView> weak = button.weak_from_this();
        // The click is queued rather than made inside the change notification. It happens only if
        // the button still exists and its window is still visible.
        CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [weak] {
            if (auto view = std::dynamic_pointer_cast<NSButton>(weak.lock());
                view && view->window() && view->window()->isVisible())
                view->performClick(nullptr);
        });
    }
}

void TerminalBackend::noInputFor(NSButton& button)
{
    // With closeWithoutInput off, the line is printed and the button keeps waiting for another
    // caller to press it.
    if (!options_.closeWithoutInput) {
        line(button.title() + ": no input to read (interrupt to quit).");
        return;
    }
    line(button.title() + ": no input to read: the window closes.");
    std::weak_ptr<NSView> weak = button.weak_from_this();
    // Goes through performClose, so a window without the closable bit, or one whose delegate
    // refuses, stays open.
    CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [weak] {
        if (auto view = weak.lock(); view && view->window() && view->window()->isVisible())
            view->window()->performClose(nullptr);
    });
}

void TerminalBackend::watchInput(bool on)
{
    if (!on) {
        dropDescriptor(input_, inputSource_);
        return;
    }
    // Does nothing when input is already watched or has already ended.
    if (input_ || inputClosed_)
        return;
    // The context hands this backend as info to onInput; with no retain or release callbacks, the
    // descriptor does not own the backend.
    CFFileDescriptorContext context{0, this, nullptr, nullptr, nullptr};
    // The false leaves inFd open when the descriptor is invalidated.
    input_ = CFFileDescriptorCreate(nullptr, options_.inFd, false, &TerminalBackend::onInput, &context);
    if (input_)
        addToMainLoop(input_, inputSource_);
}

// The input's descriptor is dropped after its call-out has returned.
void TerminalBackend::stopInputLater()
{
    // alive_ dies with the backend, so the queued block uses its captured this only while the weak
    // pointer still locks.
    std::weak_ptr<bool> alive = alive_;
    CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [this, alive] {
        if (alive.lock())
            watchInput(false);
    });
}

void TerminalBackend::onInput(CFFileDescriptorRef, CFOptionFlags, void* info)
{
    static_cast<TerminalBackend*>(info)->readInput();
}

void TerminalBackend::readInput()
{
    char buffer[256];
    const ssize_t n = ::read(options_.inFd, buffer, sizeof buffer);
    // An interrupted or empty non-blocking read re-enables the callback and waits.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        CFFileDescriptorEnableCallBacks(input_, kCFFileDescriptorReadCallBack);
        return;
    }
    if (n <= 0) {
        // End of input: nothing can press Enter any more.
        inputClosed_ = true;
        // This runs inside the descriptor's callout, so the descriptor is dropped later rather
        // than here.
        stopInputLater();
        if (auto button = std::dynamic_pointer_cast<NSButton>(enterButton_.lock()); button && !button->isHidden())
            noInputFor(*button);
        return;
    }
    // Re-enabled before the bytes are handled, so the next line is read too.
    CFFileDescriptorEnableCallBacks(input_, kCFFileDescriptorReadCallBack);
    for (ssize_t i = 0; i < n; ++i) {
        // Any newline in the chunk counts as Enter, and other bytes are ignored; after the first
        // click enterButton_ is empty, so the loop's later newlines click nothing.
        if (buffer[i] != '\n')
            continue;
        if (auto button = std::dynamic_pointer_cast<NSButton>(enterButton_.lock())) {
            // Cleared and stopped before the click, so the same button cannot be clicked twice.
            enterButton_.reset();
            stopInputLater();
            button->performClick(nullptr);
            return;
        }
    }
}

void TerminalBackend::applicationWillTerminate()
{
    // Closes an open bar line and stops reading input before the program ends.
    endBar();
    watchInput(false);
}

}  // namespace platform::appkit
