// The updater: parses the options, chooses the front end and the HID
// backend, runs the application and shuts the libraries down.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "AppDelegate.h"
#include "CDevio.h"
#include "CommandLine.h"
#include "platform/AppKit/TerminalBackend.h"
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

}  // namespace

int main(int argc, char** argv)
{
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--demo") == 0)
            demo = true;
    }
    if (demo) {
        std::fputs("q620-updater: the simulated demo is not part of this build yet.\n", stderr);
        return 2;
    }
    cCommandLine::parse(argc, argv, g_cmdLineParams);
    platform::bundle::SetMainBundle(executableFolder() + "/Resources", "com.korvaine.q620-updater");
    platform::hid::InstallHidrawBackend();
    // The terminal is the only front end so far (--no-window asks for it).
    platform::appkit::SetBackend(std::make_shared<platform::appkit::TerminalBackend>());
    platform::appkit::SetMainInterface(&LoadMainWindow);

    const int status = NSApplicationMain(argc, argv);

    platform::appkit::SetBackend(nullptr);
    devio::cdevio.shutdown();
    platform::hid::SetBackend(nullptr);
    return status;
}
