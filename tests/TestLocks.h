#pragma once
// The devices' cross-process locks of a test process. The library names each
// lock by a folder in /tmp that it makes and never removes, and keys a System
// V semaphore set by it (NamedMutex). Every test program's main
// (tests/TestMain.cpp) gives the locks of its process names of their own and
// removes what they left when its tests are over:
//   - the names start with "q620test_<pid>@ipc<namespace>_" (the run's
//     start, when Q620_TEST_LOCK_PREFIX gives one, in place of "q620test_":
//     tools/test.sh gives each run its own and checks at its end that none is
//     left), where <namespace> names the System V IPC namespace that their
//     semaphore sets live in (each test process has one of its own where
//     tests/run-test.sh can give it);
//   - the processes a test process starts (a death test's child, the program
//     again) take its names through Q620_TEST_LOCKS and leave the removal to
//     it, so that a child that ends through _exit() leaves nothing either.
#include <sys/types.h>

#include <string>
#include <vector>

namespace test_locks {

// The environment: the run's start of the lock names, and the names of a
// test process and of the processes it starts.
constexpr const char* kRunPrefixVariable = "Q620_TEST_LOCK_PREFIX";
constexpr const char* kProcessPrefixVariable = "Q620_TEST_LOCKS";

// The paths of all lock folders start so: NamedMutex::path_for less the names'
// prefix ("/tmp/devio_semaphore_").
std::string lockPathStart();
// The mark of this process's System V IPC namespace in its lock names
// ("@ipc<the namespace's inode number>"; empty when it cannot be read).
std::string namespaceMark();
// The start of the lock names of a test process that chooses them (not one
// started by another test process): the run's start, its process ID and the
// mark of its IPC namespace.
std::string processPrefix(pid_t pid, const std::string& mark = namespaceMark());

// Removes a lock's folder (`path`: NamedMutex::path_for) and the semaphore set
// keyed by it, unless another lock folder in the folder's folder gives the
// same key (ftok keys keep only the low 16 bits of the inode number) and may
// serve the set: one whose names do not say that their sets live in another
// IPC namespace. A set that stays is named on standard error, with the folder
// that keeps it. Only a folder of this user is removed, never a link or
// another user's.
void removeLock(const std::string& path);
// Removes every lock folder whose path starts with `start` (a folder and the
// start of the names in it) as removeLock does; returns those that stay.
std::vector<std::string> removeLocks(const std::string& start);

// Names this process's locks from its construction on (NamedMutex's name
// prefix) and, in the process that chose the names, removes what they left
// when it is destroyed.
class ProcessLocks {
public:
    ProcessLocks();
    ~ProcessLocks();
    ProcessLocks(const ProcessLocks&) = delete;
    ProcessLocks& operator=(const ProcessLocks&) = delete;

    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
    std::string start_;  // the lock folders' paths start so
    pid_t owner_ = 0;    // the process that removes them (0: a process that started this one)
};

}  // namespace test_locks
