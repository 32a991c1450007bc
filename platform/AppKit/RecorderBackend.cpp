/*
 * Turns each window or view change into one text line appended under a mutex, and lets tests read
 * the lines back, either all of them or filtered by identifier and kind. Each line is built from
 * the object's state at the time of the call, so two changes in a row both record the latest
 * value. A change of a kind the view's class does not have records nothing. Any change number
 * without a case records "change <number>".
 */
#include "platform/AppKit/RecorderBackend.h"

#include <cmath>

#include "platform/AppKit/NSWindow.h"

namespace platform::appkit {

namespace {
// Whole values below 1e15 print without decimals: 160.0 gives "160", while 0.5 gives
// std::to_string's "0.500000". The bound keeps the cast inside the range of long long.
std::string number(double value)
{
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return std::to_string(value);
}
}  // namespace

void RecorderBackend::windowChanged(NSWindow& window, Change change)
{
    const std::string& id = window.identifier();
    switch (change) {
        case kChangeTitle:
            add(id + " title " + window.title());
            break;
        case kChangeStyle:
            // Only the closable bit is recorded: a mask of Titled|Closable gives "1", and Titled
            // alone gives "0".
            add(id + " style " + ((window.styleMask() & NSWindowStyleMaskClosable) ? "1" : "0"));
            break;
        case kChangeVisible:
            add(id + " visible " + (window.isVisible() ? "1" : "0"));
            break;
        default:
            add(id + " change " + std::to_string(change));
            break;
    }
}

void RecorderBackend::viewChanged(NSView& view, Change change)
{
    const std::string& id = view.identifier();
    switch (change) {
        // Each case checks the view's class first; for example, a text change on a view that is
        // not an NSTextField adds no line.
        case kChangeText:
            if (auto* field = dynamic_cast<NSTextField*>(&view))
                add(id + " text " + field->stringValue());
            break;
        case kChangeHidden:
            add(id + " hidden " + (view.isHidden() ? "1" : "0"));
            break;
        case kChangeTitle:
            if (auto* button = dynamic_cast<NSButton*>(&view))
                add(id + " title " + button->title());
            break;
        case kChangeEnabled:
            if (auto* control = dynamic_cast<NSControl*>(&view))
                add(id + " enabled " + (control->isEnabled() ? "1" : "0"));
            break;
        case kChangeValue:
            if (auto* bar = dynamic_cast<NSProgressIndicator*>(&view))
                add(id + " value " + number(bar->doubleValue()));
            break;
        case kChangeRange:
            if (auto* bar = dynamic_cast<NSProgressIndicator*>(&view))
                add(id + " range " + number(bar->minValue()) + ".." + number(bar->maxValue()));
            break;
        case kChangeImage:
            if (auto* image = dynamic_cast<NSImageView*>(&view))
                add(id + " image " + (image->image() ? image->image()->name() : ""));
            break;
        case kChangeRows:
            if (auto* table = dynamic_cast<NSTableView*>(&view))
                add(id + " rows " + std::to_string(table->numberOfRows()));
            break;
        case kChangeSelection:
            if (auto* table = dynamic_cast<NSTableView*>(&view))
                add(id + " selection " + std::to_string(table->selectedRowIndexes().size()));
            break;
        default:
            add(id + " change " + std::to_string(change));
            break;
    }
}

void RecorderBackend::applicationWillTerminate() { add("application terminate"); }

void RecorderBackend::note(const std::string& text) { add("note " + text); }

void RecorderBackend::lastWords(const std::string& text) { add("last words " + text); }

std::vector<std::string> RecorderBackend::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> RecorderBackend::values(const std::string& identifier, const std::string& what) const
{
    // The trailing space keeps "bar" from matching "barX". For example, values("progressBar",
    // "value") turns the line "progressBar value 160" into "160" and skips "progressBar range
    // 0..200".
    const std::string prefix = identifier + " " + what + " ";
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_)
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

void RecorderBackend::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

// Every recording path goes through here, so the mutex is held for each append.
void RecorderBackend::add(std::string line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
}

}  // namespace platform::appkit
