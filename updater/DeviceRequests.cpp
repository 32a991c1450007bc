/*
 * Runs device jobs one at a time on a single worker thread, started by the first submit. Jobs wait
 * in a queue under one mutex. The worker records the running job's target so that stop can abandon
 * it along with the queued targets. Requests blocked on a silent device then fail at once, and the
 * thread drains the queue and is joined.
 */
#include "DeviceRequests.h"

#include <set>

DeviceRequests::~DeviceRequests() { stop(); }

void DeviceRequests::submit(std::shared_ptr<devio::IDevice> target, std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once stop has begun, new jobs are dropped without notice.
        if (stopping_)
            return;
        jobs_.push_back(Job{std::move(target), std::move(job)});
        if (!thread_.joinable())
            thread_ = std::thread(&DeviceRequests::run, this);
    }
    wake_.notify_one();
}

void DeviceRequests::stop()
{
    std::set<std::shared_ptr<devio::IDevice>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second call, such as the destructor's after an explicit stop, returns at once.
        if (stopped_)
            return;
        stopping_ = true;
        if (running_)
            targets.insert(running_);
        for (const auto& job : jobs_)
            if (job.target)
                targets.insert(job.target);
    }
    // Outside the lock: a request woken by the abandon ends its job, which
    // takes the lock for the next one.
    for (const auto& device : targets)
        device->abandon();
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
}

bool DeviceRequests::onThread() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void DeviceRequests::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // When woken for stopping, the queue is drained first; the thread returns only once it is
        // empty.
        if (jobs_.empty())
            return;  // stopping, and every job has run
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = job.target;
        lock.unlock();
        job.work();
        // Releases the job's captures and target before the lock is taken again.
        job = Job{};
        lock.lock();
        running_.reset();
    }
}

bool DeviceRequests::StoppedAnswering(devio::ErrorCode code)
{
    switch (code) {
        case devio::ErrGeneric:
        case devio::NoResponse:
        case devio::NotConnected:
        case devio::ErrReaderNotRunning:
        case devio::ErrDeviceRemoved:
        case devio::ErrWriteFailed:
        case devio::ErrAbandoned:
            return true;
        default:
            return false;
    }
}
