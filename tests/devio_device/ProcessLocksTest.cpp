// The devices' cross-process locks of a test process: the library makes a
// folder in /tmp for each and never removes it, so every test program's main
// names its process's locks and removes them when its tests are over
// (tests/TestLocks.h), also those of the processes it started, which leave
// through _exit() or run this program again.
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "NamedMutex.h"
#include "tests/TestLocks.h"

extern char** environ;

namespace {

// Where the helper processes note each lock they made ("<folder> <semaphore id>").
constexpr const char* kLocksReport = "Q620_LOCKS_TEST_REPORT";

void noteLock(const NamedMutex& lock, const std::string& name)
{
    std::ofstream(std::getenv(kLocksReport), std::ios::app)
        << NamedMutex::path_for(name) << ' ' << lock.semid() << '\n';
}

// Runs one test of this program (a disabled one) in a new process, with this
// process's environment less `drop` and plus `add` ("NAME=value"); calls
// `started` with its process ID once it is started and returns its wait
// status.
int runThisProgram(const std::string& test, const std::string& drop, const std::string& add,
                   const std::function<void(pid_t)>& started = {})
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (drop.empty() || std::string(*e).rfind(drop + "=", 0) != 0)
            environment.emplace_back(*e);
    if (!add.empty())
        environment.push_back(add);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe", all = "--gtest_also_run_disabled_tests", filter = "--gtest_filter=" + test;
    char* argv[] = {program.data(), all.data(), filter.data(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    int status = -1;
    if (child > 0 && started)
        started(child);
    if (child > 0)
        ::waitpid(child, &status, 0);
    return status;
}

// The process that ProcessLocks.NothingLeftByATestProcessOrThoseItStarted
// starts: it holds one lock and leaves it held, makes another, and starts two
// processes that make one each and end through _exit(): a fork, and this
// program again (as a death test's child is).
TEST(ProcessLocksHelper, DISABLED_MakesLocks)
{
    if (!std::getenv(kLocksReport))
        GTEST_SKIP() << "run by ProcessLocks.NothingLeftByATestProcessOrThoseItStarted";
    NamedMutex held("held");
    ASSERT_TRUE(held.has_semaphore());
    held.lock();  // never given back: the process ends holding it
    noteLock(held, "held");
    NamedMutex other("other");
    noteLock(other, "other");

    const pid_t forked = ::fork();
    if (forked == 0) {
        NamedMutex mine("forked");
        noteLock(mine, "forked");
        ::_exit(mine.has_semaphore() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(forked, &status, 0), forked);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    status = runThisProgram("ProcessLocksHelper.DISABLED_MakesOneLock", "", "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The processes it started left this one's locks as they were.
    struct stat st = {};
    EXPECT_EQ(::stat(NamedMutex::path_for("held").c_str(), &st), 0);
    EXPECT_EQ(::semctl(held.semid(), 0, GETVAL), 0);
}

TEST(ProcessLocksHelper, DISABLED_MakesOneLock)
{
    if (!std::getenv(kLocksReport))
        GTEST_SKIP() << "run by ProcessLocksHelper.DISABLED_MakesLocks";
    NamedMutex again("again");
    ASSERT_TRUE(again.has_semaphore());
    noteLock(again, "again");
    ::_exit(0);  // as a death test's child ends, past every removal of its own
}

struct NotedLock {
    std::string folder;
    int semid = -1;
};

// Runs ProcessLocksHelper.DISABLED_MakesLocks as a test process of its own, as
// ctest starts one (not as one that this process started, whose locks this
// one would remove); `started` is called with its process ID. Returns the
// locks that it and the processes it started made.
std::vector<NotedLock> runHelper(const std::function<void(pid_t)>& started = {})
{
    const char* tmp = std::getenv("TMPDIR");
    std::string report = std::string(tmp && *tmp ? tmp : "/tmp") + "/locks-report-XXXXXX";
    const int fd = ::mkstemp(report.data());
    EXPECT_NE(fd, -1);
    if (fd == -1)
        return {};
    ::close(fd);
    const int status = runThisProgram("ProcessLocksHelper.DISABLED_MakesLocks", test_locks::kProcessPrefixVariable,
                                      std::string(kLocksReport) + "=" + report, started);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(report);
    std::vector<NotedLock> locks;
    NotedLock lock;
    while (in >> lock.folder >> lock.semid)
        locks.push_back(lock);
    ::unlink(report.c_str());
    EXPECT_EQ(locks.size(), 4u) << "held, other, forked, again";
    return locks;
}

TEST(ProcessLocks, NothingLeftByATestProcessOrThoseItStarted)
{
    for (const auto& [folder, semid] : runHelper()) {
        EXPECT_NE(folder.rfind(NamedMutex::path_for(""), 0), 0u) << folder << ": a name of this process's own";
        struct stat st = {};
        EXPECT_NE(::lstat(folder.c_str(), &st), 0) << folder << " is left";
        EXPECT_NE(semid, -1) << folder;
        EXPECT_EQ(::semctl(semid, 0, GETVAL), -1) << folder << ": its semaphore set is left";
    }
}

// A semaphore set's key keeps only the low 16 bits of its lock folder's inode
// number, so another entry of /tmp may give the same key. When a test process
// removes its locks, only another lock folder whose set may live in the same
// IPC namespace keeps a set: not the lock folder of a test process with IPC
// of its own, nor a file that is no lock's. Each entry here is a link to one of
// the helper's lock folders, which gives its key.
TEST(ProcessLocks, ASetStaysOnlyForAnotherLockOfItsIpcNamespaceWithItsKey)
{
    const std::string mark = test_locks::namespaceMark();
    ASSERT_FALSE(mark.empty()) << "this process's IPC namespace is not known";
    const std::string start = test_locks::lockPathStart();
    struct Case {
        std::string lock;   // the helper's lock whose key the entry gives
        std::string entry;  // in /tmp
        bool stays;         // whether the lock's semaphore set stays
    };
    // The entries' names start with the run's start: a run's end removes
    // them when this test is killed at its time-out (tools/trees.sh).
    const Case cases[] = {
        // A test process's lock whose set lives in another IPC namespace.
        {"held", start + test_locks::processPrefix(1, "@ipc1") + "held", false},
        // Not a lock folder.
        {"other", "/tmp/" + NamedMutex::name_prefix() + "not-a-lock", false},
        // A lock of this process, in the helper's IPC namespace.
        {"forked", NamedMutex::path_for("shares-the-key"), true},
        // A lock whose name does not say where its set lives (another program's).
        {"again", start + test_locks::processPrefix(::getpid(), "") + "unmarked", true},
    };
    std::string helperStart;
    const auto locks = runHelper([&](pid_t helper) {
        helperStart = start + test_locks::processPrefix(helper);
        for (const auto& c : cases)
            EXPECT_EQ(::symlink((helperStart + c.lock).c_str(), c.entry.c_str()), 0) << c.entry;
    });
    for (const auto& c : cases) {
        ::unlink(c.entry.c_str());
        const auto noted = std::find_if(locks.begin(), locks.end(),
                                        [&](const NotedLock& l) { return l.folder == helperStart + c.lock; });
        ASSERT_NE(noted, locks.end()) << c.lock;
        struct stat st = {};
        EXPECT_NE(::lstat(noted->folder.c_str(), &st), 0) << noted->folder << " is left";
        EXPECT_EQ(::semctl(noted->semid, 0, GETVAL) != -1, c.stays) << c.lock << " beside " << c.entry;
        ::semctl(noted->semid, 0, IPC_RMID);
    }
}

}  // namespace
