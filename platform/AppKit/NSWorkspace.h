#pragma once
// Running applications and application launches of the framework stand-in.
// This platform has no registry of running applications: none is listed and
// launches are only recorded. Tests list applications with
// platform::workspace::AddRunningApplication and read the launches.
#include <memory>
#include <string>
#include <vector>

class NSRunningApplication {
public:
    NSRunningApplication(std::string bundleIdentifier, std::string bundleURL)
        : bundleIdentifier_(std::move(bundleIdentifier)), bundleURL_(std::move(bundleURL))
    {}
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const std::string& bundleURL() const { return bundleURL_; }
    // Asks the application to quit; it leaves the list of running applications.
    bool terminate();
    bool isTerminated() const;

private:
    std::string bundleIdentifier_;
    std::string bundleURL_;
    bool terminated_ = false;
};

enum : unsigned long {
    NSWorkspaceLaunchAsync = 0x10000,
    NSWorkspaceLaunchWithoutActivation = 0x20000,  // the second flag of the companion relaunch
};

class NSWorkspace {
public:
    static NSWorkspace& sharedWorkspace();
    // In the order they were started.
    std::vector<std::shared_ptr<NSRunningApplication>> runningApplications() const;
    // Records the launch; returns false (this platform launches nothing).
    bool launchApplicationAtURL(const std::string& url, unsigned long options);
};

namespace platform::workspace {
struct Launch {
    std::string url;
    unsigned long options;
};
std::shared_ptr<NSRunningApplication> AddRunningApplication(const std::string& bundleIdentifier,
                                                            const std::string& bundleURL);
std::vector<Launch> Launches();
void Reset();
}  // namespace platform::workspace
