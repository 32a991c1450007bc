#pragma once
// The in-memory front end of the window stand-in, for tests: it shows
// nothing and records every change as one line "<identifier> <what> <value>",
// for instance "instructionsLabel text Checking ...", "progressBar hidden 0",
// "progressBar value 160", "mainWindow style 1" (the closable bit),
// "mainWindow visible 1", "releaseNotesTableView rows 1"; a line of the
// program's own as "note <text>", its last words as "last words <text>".
// Its texts go with the program, as a window's do.
#include <mutex>
#include <string>
#include <vector>

#include "platform/AppKit/Backend.h"

namespace platform::appkit {

class RecorderBackend : public IBackend {
public:
    void windowChanged(NSWindow& window, Change change) override;
    void viewChanged(NSView& view, Change change) override;
    void applicationWillTerminate() override;
    void note(const std::string& text) override;
    void lastWords(const std::string& text) override;

    // Every line so far, oldest first ("application terminate" for the end).
    std::vector<std::string> lines() const;
    // The values recorded for one identifier and kind, oldest first.
    std::vector<std::string> values(const std::string& identifier, const std::string& what) const;
    void clear();

private:
    void add(std::string line);

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace platform::appkit
