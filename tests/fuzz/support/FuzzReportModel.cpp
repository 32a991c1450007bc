#include "FuzzReportModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace fuzz {

namespace {

// A thread's state letter (R running, S sleeping, ...) from its stat text:
// it follows the name, which ends at the last ')'; 0 when unreadable.
char stateOf(int fd)
{
    char stat[512];
    const ssize_t n = ::pread(fd, stat, sizeof stat - 1, 0);
    if (n <= 0)
        return 0;
    stat[n] = 0;
    const char* name = std::strrchr(stat, ')');
    return name != nullptr && name[1] == ' ' ? name[2] : 0;
}

// The process's threads, the caller's included.
std::vector<long> threadIds()
{
    std::vector<long> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return ids;
    while (const dirent* entry = ::readdir(tasks)) {
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid > 0)
            ids.push_back(tid);
    }
    ::closedir(tasks);
    return ids;
}

// The stat files of the process's threads, kept open from one look to the
// next: opening them all for every look cost more than the waits it ends.
// The list is read again when the process's thread count changes or one of
// them has ended.
class ThreadStats {
public:
    ~ThreadStats() { drop(); }

    // True when no thread of the process but the caller runs or waits for a
    // CPU. A thread woken by a report, an event or
    // a run loop's wake-up is runnable at once, so a chain of hand-overs
    // never looks asleep.
    bool othersAsleep()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const long self = ::syscall(SYS_gettid);
        if (self != self_ || count() != count_)
            scan(self);
        for (const int fd : fds_) {
            const char state = stateOf(fd);
            if (state == 0) {  // it has ended: the list is read again next time
                self_ = 0;
                return false;
            }
            if (state == 'R' || state == 'D')
                return false;
        }
        return true;
    }

private:
    // A number that changes with the process's thread count: the link count
    // of its task folder grows with each thread (a stat of a kept descriptor,
    // which costs far less than reading the process's stat text).
    long count()
    {
        if (tasks_ < 0)
            tasks_ = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info;
        return tasks_ >= 0 && ::fstat(tasks_, &info) == 0 ? static_cast<long>(info.st_nlink) : -1;
    }

    void scan(long self)
    {
        drop();
        self_ = self;
        count_ = count();
        char path[64];
        for (const long tid : threadIds()) {
            if (tid == self)
                continue;
            std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                fds_.push_back(fd);
        }
    }

    void drop()
    {
        for (const int fd : fds_)
            ::close(fd);
        fds_.clear();
    }

    std::mutex mutex_;
    long self_ = 0;
    int tasks_ = -1;
    long count_ = -1;
    std::vector<int> fds_;
};

ThreadStats& threadStats()
{
    static ThreadStats* stats = new ThreadStats();  // used until the process ends
    return *stats;
}

bool othersAsleep() { return threadStats().othersAsleep(); }

}  // namespace

Bytes FuzzReportModel::unsolicited()
{
    return withInput([this](FuzzedDataProvider& in) { return Unsolicited(in, dialect_); });
}

std::vector<sim::InputReport> FuzzReportModel::handleOutputReport(const Bytes& report)
{
    std::vector<sim::InputReport> out;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (answerer_) {
            touch();
            for (Bytes& r : answerer_(report))
                out.push_back(sim::InputReport{std::move(r), {}});
            return out;
        }
    }
    // The sound device carries out every request, also one whose answer comes from the input.
    if (sound_)
        out = sound_->handleOutputReport(report);
    withInput([&](FuzzedDataProvider& in) {
        Answer answer;
        if (!sound_) {
            answer = AnswerRequest(in, report, dialect_);
        } else {
            const auto choice = in.ConsumeIntegral<std::uint8_t>();
            if (choice < kFuzzedAnswer)
                return;
            answer = AnswerRequest(in, choice, report, dialect_);
        }
        out.clear();
        for (Bytes& r : answer.reports)
            out.push_back(sim::InputReport{std::move(r), {}});
    });
    if (out.empty())
        silentUntil_.store((std::chrono::steady_clock::now() + silenceCost_).time_since_epoch().count());
    return out;
}

void FuzzReportModel::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        const auto since = now - Clock::time_point(Clock::duration(last_.load()));
        const bool waited = now >= Clock::time_point(Clock::duration(silentUntil_.load()));
        if ((since >= quiet && waited) || now >= end)
            return;
        // Polled finely: the quiet periods are a millisecond or two.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void FuzzReportModel::settleAsleep(std::chrono::milliseconds limit, std::optional<std::chrono::milliseconds> quiet)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    int asleep = 0;  // looks in a row that found the other threads asleep
    for (;;) {
        const auto now = Clock::now();
        const auto silentUntil = Clock::time_point(Clock::duration(silentUntil_.load()));
        if (now >= end)
            return;
        if (now < silentUntil) {
            asleep = 0;
            std::this_thread::sleep_until(std::min(silentUntil, end));
            continue;
        }
        if (quiet && now - Clock::time_point(Clock::duration(last_.load())) >= *quiet)
            return;
        // Twice in a row: one look may fall between two hand-overs.
        asleep = othersAsleep() ? asleep + 1 : 0;
        if (asleep >= 2)
            return;
        // Not a sleep: on a loaded machine a sleeping harness gets its CPU
        // back only milliseconds later, and the threads it waits for get a
        // turn on this CPU meanwhile.
        if (asleep == 0)
            std::this_thread::yield();
    }
}

void FuzzReportModel::settleIdle(std::chrono::milliseconds limit, std::chrono::milliseconds quiet)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    for (;;) {
        settleAsleep(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        const auto now = Clock::now();
        const auto asked = Clock::time_point(Clock::duration(last_.load()));
        if (now >= end || now - asked >= quiet)
            return;
        std::this_thread::sleep_until(std::min(asked + quiet, end));
    }
}

}  // namespace fuzz
