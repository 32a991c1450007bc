#pragma once
// Helpers of the platform tests: a thread running its own run loop, a wait
// that keeps the calling thread's run loop turning, and a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CoreFoundation/CFRunLoop.h"

namespace platform_test {

class LoopThread {
public:
    LoopThread()
    {
        std::promise<CFRunLoopRef> ready;
        auto f = ready.get_future();
        thread_ = std::thread([&ready, this] {
            id_ = std::this_thread::get_id();
            ready.set_value(CFRunLoopGetCurrent());
            CFRunLoopRun();
        });
        loop_ = f.get();
    }
    ~LoopThread()
    {
        CFRunLoopStop(loop_);
        thread_.join();
    }
    CFRunLoopRef loop() const { return loop_; }
    std::thread::id id() const { return id_; }
    // Runs fn on the loop's thread and waits for it.
    void sync(std::function<void()> fn)
    {
        std::promise<void> done;
        CFRunLoopPerformBlock(loop_, kCFRunLoopDefaultMode, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    std::thread thread_;
    std::thread::id id_;
    CFRunLoopRef loop_ = nullptr;
};

// Turns the calling thread's run loop until pred() holds or the time is up
// (a roomy bound: a loaded machine may run the awaited thread late).
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        platform::RunLoopRunFor(0.005);
    }
    return true;
}

// Waits (without a run loop) until pred() holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A fresh folder "<prefix>XXXXXX" in the temporary folder (TMPDIR, else /tmp).
inline std::string MakeTempFolder(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp " << pattern;
        return {};
    }
    return pattern;
}

// A fixture with a fresh folder in the temporary folder, removed with
// everything in it.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { dir = MakeTempFolder("platform_test_"); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // A file's bytes (empty when it cannot be read).
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The names in `folder` (the fixture's folder when empty), sorted.
    std::vector<std::string> Names(const std::string& folder = {}) const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder.empty() ? dir : folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir;
};

}  // namespace platform_test
