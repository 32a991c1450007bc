/*
 * Keeps one process-wide list of running applications and one list of recorded launches behind a
 * single mutex, which NSRunningApplication, NSWorkspace and the platform::workspace helpers all
 * lock. Applications enter the list only through AddRunningApplication and leave it through
 * terminate or Reset. Launches are only appended, and are read back as copies.
 */
#include "platform/AppKit/NSWorkspace.h"

#include <algorithm>
#include <mutex>

namespace {
struct WorkspaceState {
    std::mutex mutex;
    std::vector<std::shared_ptr<NSRunningApplication>> running;
    std::vector<platform::workspace::Launch> launches;
};
WorkspaceState& ws()
{
    // Never deleted, so a call made while other statics are being destroyed still finds a live
    // mutex and lists.
    static auto* s = new WorkspaceState();  // lives for the whole process
    return *s;
}
}  // namespace

bool NSRunningApplication::terminate()
{
    auto& s = ws();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A second terminate returns false and leaves the list alone.
    if (terminated_)
        return false;
    terminated_ = true;
    // Removes by pointer identity every entry that refers to this object; the flag is already set,
    // so isTerminated reports true from here on.
    s.running.erase(std::remove_if(s.running.begin(), s.running.end(), [this](auto& a) { return a.get() == this; }),
                    s.running.end());
    return true;
}

bool NSRunningApplication::isTerminated() const
{
    // The flag is guarded by the shared workspace mutex, not by a lock of the application's own.
    std::lock_guard<std::mutex> lock(ws().mutex);
    return terminated_;
}

NSWorkspace& NSWorkspace::sharedWorkspace()
{
    static NSWorkspace workspace;
    return workspace;
}

std::vector<std::shared_ptr<NSRunningApplication>> NSWorkspace::runningApplications() const
{
    std::lock_guard<std::mutex> lock(ws().mutex);
    // Returns a copy, so the caller can iterate it while other threads add or terminate
    // applications.
    return ws().running;
}

bool NSWorkspace::launchApplicationAtURL(const std::string& url, unsigned long options)
{
    std::lock_guard<std::mutex> lock(ws().mutex);
    ws().launches.push_back({url, options});
    // Always false, even after the launch is recorded.
    return false;
}

std::shared_ptr<NSRunningApplication> platform::workspace::AddRunningApplication(const std::string& bundleIdentifier,
                                                                                 const std::string& bundleURL)
{
    // Built before the lock is taken; only the push onto the list needs the lock.
    auto app = std::make_shared<NSRunningApplication>(bundleIdentifier, bundleURL);
    std::lock_guard<std::mutex> lock(ws().mutex);
    ws().running.push_back(app);
    return app;
}

std::vector<platform::workspace::Launch> platform::workspace::Launches()
{
    std::lock_guard<std::mutex> lock(ws().mutex);
    return ws().launches;
}

void platform::workspace::Reset()
{
    std::lock_guard<std::mutex> lock(ws().mutex);
    ws().running.clear();
    ws().launches.clear();
}
