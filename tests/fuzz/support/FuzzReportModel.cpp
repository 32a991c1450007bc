#include "FuzzReportModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace fuzz {

namespace {

// True when no thread of the process but the caller runs or waits for a CPU.
// A thread woken by a report, an event or a run loop's wake-up is runnable at
// once, so a chain of hand-overs never looks asleep.
bool othersAsleep()
{
    const long self = ::syscall(SYS_gettid);
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool asleep = true;
    char path[64], stat[512];
    while (const dirent* entry = ::readdir(tasks)) {
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid <= 0 || tid == self)
            continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;  // the thread has ended
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        stat[n] = 0;
        // The state follows the name, which ends at the last ')'.
        const char* name = std::strrchr(stat, ')');
        if (name != nullptr && name[1] == ' ' && (name[2] == 'R' || name[2] == 'D')) {
            asleep = false;
            break;
        }
    }
    ::closedir(tasks);
    return asleep;
}

}  // namespace

Bytes FuzzReportModel::unsolicited()
{
    return withInput([this](FuzzedDataProvider& in) { return Unsolicited(in, dialect_); });
}

std::vector<sim::InputReport> FuzzReportModel::handleOutputReport(const Bytes& report)
{
    const Answer answer = withInput([&](FuzzedDataProvider& in) { return AnswerRequest(in, report, dialect_); });
    if (answer.reports.empty())
        silentUntil_.store((std::chrono::steady_clock::now() + silenceCost_).time_since_epoch().count());
    std::vector<sim::InputReport> out;
    for (const Bytes& r : answer.reports)
        out.push_back(sim::InputReport{r, {}});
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

}  // namespace fuzz
