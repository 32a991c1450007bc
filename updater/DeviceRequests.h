#pragma once
// The thread that makes the controller's requests to the devices, so that no
// request ever holds the main thread (and with it the window): jobs run one
// at a time in the order they were given.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ErrorCode.h"
#include "IDevice.h"

class DeviceRequests {
public:
    DeviceRequests() = default;
    ~DeviceRequests();  // stop()
    DeviceRequests(const DeviceRequests&) = delete;
    DeviceRequests& operator=(const DeviceRequests&) = delete;

    // Runs `job` on the thread after the jobs given before it. `target`: the
    // device object the job talks to (none for the receiver library's calls).
    void submit(std::shared_ptr<devio::IDevice> target, std::function<void()> job);
    // Ends the thread: the device objects of the jobs not yet done are
    // abandoned first (their requests fail at once instead of waiting for a
    // silent device), then every job left runs and the thread is joined.
    // Nothing can be submitted afterwards.
    void stop();
    // True on the thread that runs the jobs.
    bool onThread() const;

    // A failed request to the mouse left this error: the mouse stopped
    // answering (silence, its link lost, gone), rather than refusing with an
    // error reply or lacking a feature.
    static bool StoppedAnswering(devio::ErrorCode code);
    // ... silent through every retry of the device object.
    static bool Silent(devio::ErrorCode code) { return code == devio::NoResponse; }

private:
    struct Job {
        std::shared_ptr<devio::IDevice> target;
        std::function<void()> work;
    };
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::shared_ptr<devio::IDevice> running_;  // the target of the job that runs
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
};
