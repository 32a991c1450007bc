#pragma once
// The one interface below the window stand-in: a front end that shows the
// windows and their views. Three exist: the in-memory recorder
// (RecorderBackend.h, tests), the terminal (TerminalBackend.h) and a GTK
// window (gtk/GtkBackend.h, its own target, so that nothing else links GTK).
//
// Every call comes on the main thread. A backend is told of every change,
// also of views on windows that are not shown; it decides what to show.
// The main loop is the backend's: the default runs the main CF run loop
// until stopped; a toolkit with a loop of its own runs that instead and
// drives the main run loop from it.
#include <memory>
#include <string>

class NSView;
class NSWindow;

namespace platform::appkit {

enum Change : int {
    kChangeText = 1,   // NSTextField string value
    kChangeHidden,     // NSView hidden flag
    kChangeTitle,      // NSButton or NSWindow title
    kChangeEnabled,    // NSControl enabled flag
    kChangeValue,      // NSProgressIndicator value
    kChangeRange,      // NSProgressIndicator minimum or maximum
    kChangeImage,      // NSImageView image
    kChangeRows,       // NSTableView reloaded its data
    kChangeSelection,  // NSTableView selection
    kChangeStyle,      // NSWindow style mask
    kChangeVisible,    // NSWindow ordered on or off screen
};

class IBackend {
public:
    virtual ~IBackend() = default;
    virtual void windowChanged(NSWindow& window, Change change) = 0;
    virtual void viewChanged(NSView& view, Change change) = 0;
    // Runs the main loop until stopMainLoop. Default: CFRunLoopRun on the
    // main run loop.
    virtual void runMainLoop();
    virtual void stopMainLoop();
    // The application ends (after its delegate's applicationWillTerminate).
    virtual void applicationWillTerminate() {}
    // A line of the program's own beside its windows (for instance why it
    // does not end yet). Default: on the standard error.
    virtual void note(const std::string& text);
    // What it showed can still be read once the program has ended (the
    // terminal's lines); a window's texts go with it. Default: false.
    virtual bool textOutlivesTheProgram() const { return false; }
    // The program's last words as it ends (the text an error ended it
    // with), for a front end whose texts go with it. Default: on the
    // standard output.
    virtual void lastWords(const std::string& text);
};

// The backend that the views talk to from now on. The default shows nothing.
void SetBackend(std::shared_ptr<IBackend> backend);
std::shared_ptr<IBackend> GetBackend();

}  // namespace platform::appkit
