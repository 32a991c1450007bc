// The updater: parses the options, chooses the devices (the machine's, or the
// simulated world of --demo) and the front end, runs the application and
// shuts the libraries down.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "AppDelegate.h"
#include "CDevio.h"
#include "CommandLine.h"
#include "Demo.h"
#include "UpdaterLock.h"
#include "platform/AppKit/TerminalBackend.h"
#include "platform/AppKit/TerminationSignals.h"
#include "platform/AppKit/gtk/GtkBackend.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/hid/Backend.h"
#include "platform/hid/linux/SystemHid.h"

namespace {

std::string executableFolder()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

bool hasArgument(int argc, char** argv, const char* argument)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], argument) == 0)
            return true;
    }
    return false;
}

// The log files of the updater and its libraries go under the home folder's
// Library/Logs. Without a folder there to keep them in, the user hears it
// once, here (the libraries say nothing of it themselves). A home folder that
// does not exist is never made; Library/Logs under one that does is.
void sayWhenNoLogFileIsKept()
{
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        std::fputs("No log file is kept: HOME is not set (the logs go in the home folder's Library/Logs).\n", stderr);
        return;
    }
    const std::filesystem::path logs = std::filesystem::path(home) / "Library/Logs";
    std::error_code ec;
    std::string why;
    if (!std::filesystem::exists(home, ec))
        why = std::string("the home folder ") + home + " does not exist";
    else if (!std::filesystem::is_directory(home, ec))
        why = std::string("the home folder ") + home + " is not a folder";
    else if (std::filesystem::create_directories(logs, ec), ec)
        why = "the folder " + logs.string() + " cannot be made (" + ec.message() + ")";
    else if (!std::filesystem::is_directory(logs, ec))
        why = logs.string() + " is not a folder";
    else if (::access(logs.c_str(), W_OK | X_OK) != 0)
        why = "the folder " + logs.string() + " cannot be written (" + std::strerror(errno) + ")";
    if (!why.empty())
        std::fprintf(stderr, "No log file is kept: %s. The logs would be in %s.\n", why.c_str(), logs.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (cCommandLine::helpAsked(argc, argv)) {
        std::fputs(cCommandLine::usage(), stdout);
        return 0;
    }
    cCommandLine::parse(argc, argv, g_cmdLineParams);
    // Ignored, as an option the parser does not know, but named.
    for (const std::string& unknown : cCommandLine::unknownArguments(argc, argv))
        std::fprintf(stderr, "Unknown option ignored: %s (--help lists the options)\n", unknown.c_str());
    // A value that cannot be used is named the same way; an empty -forcedir=
    // is an error, as a folder that does not exist is: the program ends
    // before it looks for a device.
    for (const cCommandLine::Unusable& option : cCommandLine::unusableOptions(argc, argv)) {
        if (option.fatal) {
            std::fprintf(stderr, "Option %s %s (--help lists the options): this updater ends.\n",
                         option.argument.c_str(), option.why.c_str());
            return 1;
        }
        std::fprintf(stderr, "Option ignored: %s: %s (--help lists the options)\n", option.argument.c_str(),
                     option.why.c_str());
    }
    const bool demoWorld = hasArgument(argc, argv, cCommandLine::kDemo);
    // One updater at a time, and one per home folder: a second one touches no
    // device and no user defaults (the demo's devices and defaults are its
    // own).
    UpdaterLock lock;
    if (!demoWorld) {
        std::string why;
        switch (lock.acquire(why)) {
            case UpdaterLock::Result::Taken:
                break;
            case UpdaterLock::Result::HeldElsewhere:
                std::fprintf(stderr, "An update is already running (%s): this updater ends.\n", why.c_str());
                return 1;
            case UpdaterLock::Result::Unusable:
                std::fputs(lock.UnusableMessage(why).c_str(), stderr);
                return 1;
        }
    }
    sayWhenNoLogFileIsKept();
    const std::string folder = executableFolder();
    // The window when a display opens; the terminal without one or with --no-window.
    std::shared_ptr<platform::appkit::IBackend> frontEnd;
    if (!hasArgument(argc, argv, cCommandLine::kNoWindow)) {
        frontEnd = platform::appkit::GtkBackend::Create();
        if (!frontEnd)
            std::fprintf(stderr, "No display could be opened: the updater runs in the terminal.\n");
    }
    std::shared_ptr<platform::appkit::TerminalBackend> terminal;
    if (!frontEnd) {
        // The demo presses Start itself; otherwise a Start that no input can
        // press ends the run.
        platform::appkit::TerminalBackend::Options options;
        options.closeWithoutInput = !demoWorld;
        terminal = std::make_shared<platform::appkit::TerminalBackend>(options);
        frontEnd = terminal;
    }
    std::unique_ptr<q620demo::Demo> demo;
    if (demoWorld) {
        // The demo's account goes through the terminal's own lines; beside the
        // window it goes to standard output.
        std::function<void(const std::string&)> say;
        if (terminal)
            say = [terminal](const std::string& text) { terminal->note(text); };
        demo = std::make_unique<q620demo::Demo>(folder + "/DemoResources", say, !terminal);
    } else {
        platform::bundle::SetMainBundle(folder + "/Resources", "com.korvaine.q620-updater");
        platform::hid::InstallHidrawBackend();
    }
    platform::appkit::SetBackend(frontEnd);
    platform::appkit::SetMainInterface(&LoadMainWindow);
    // Ctrl-C, a termination request and the terminal closing are the window's
    // close box, in either front end; a gone terminal does not end the run.
    platform::appkit::TerminationSignals signals(&AppDelegate::OnTerminationSignal);

    // Returns once the window and its controller are gone (the receiver
    // library's events ended with the controller).
    int status = NSApplicationMain(argc, argv);

    platform::appkit::SetBackend(nullptr);
    frontEnd.reset();
    devio::cdevio.shutdown();
    if (demo) {
        status = demo->finish(status, stdout);
        demo.reset();
    }
    platform::hid::SetBackend(nullptr);
    return status;
}
