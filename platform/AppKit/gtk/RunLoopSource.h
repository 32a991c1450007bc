#pragma once
// The main CF run loop driven from GLib's main context: a GSource that waits
// for what the run loop waits for (its wake descriptor, the descriptors of its
// descriptor sources, its next timer) and, once any of it is ready, runs the
// run loop until it is idle. Both loops thus share the main thread, and the
// main queue keeps its one FIFO order.
#include <glib.h>

namespace platform::appkit {

class MainRunLoopSource {
public:
    // Attaches to `context` (null: GLib's default main context). Main thread.
    explicit MainRunLoopSource(GMainContext* context = nullptr);
    ~MainRunLoopSource();
    MainRunLoopSource(const MainRunLoopSource&) = delete;
    MainRunLoopSource& operator=(const MainRunLoopSource&) = delete;

private:
    GSource* source_ = nullptr;
};

}  // namespace platform::appkit
