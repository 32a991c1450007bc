#pragma once
// What the update controller shows in the window and reads back from it. The
// application's delegate implements it over the window's controls; a control
// the window lacks is passed over (and reads as empty, hidden or 0).
#include <string>
#include <vector>

class UpdateView {
public:
    // The window's fixed texts, set once at start-up.
    struct FixedTexts {
        std::string title;
        std::string message;
        std::string waitMessage;
        std::string releaseNotesTitle;
        std::string close;
        std::string start;
    };

    virtual ~UpdateView() = default;

    virtual void setFixedTexts(const FixedTexts& texts) = 0;
    virtual void setReleaseNotes(std::vector<std::string> notes) = 0;
    virtual void showDeviceImage(const std::string& name) = 0;
    virtual void beginProcessActivity(const std::string& reason) = 0;

    // The instruction: what the run does, or what the user is to do.
    virtual void setInstruction(const std::string& text) = 0;
    virtual std::string instruction() const = 0;

    // The progress bar.
    virtual void showProgress(bool show) = 0;
    virtual void setProgressRange(double min, double max) = 0;
    virtual void setProgress(double value) = 0;
    virtual void addProgress(double delta) = 0;
    virtual double progress() const = 0;

    // The Start button: true when it is there and hidden.
    virtual bool startHidden() const = 0;
    virtual void showStart(bool show) = 0;
    // The Close button.
    virtual void showCloseButton(bool show) = 0;
    // The window's close box: whether it closes the window.
    virtual void enableCloseBox(bool enable) = 0;
    // What the window showed can still be read once the program has ended
    // (the terminal's lines); a window's texts go with it.
    virtual bool textOutlivesTheProgram() const = 0;
};
