#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "NamedMutex.h"
#include "tests/TestLocks.h"

namespace {

using namespace std::chrono_literals;

// A lock name of its own for each test and process; the semaphore set and the
// directory are removed at the end (the library itself never removes them).
class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        name_ = "test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        savedChecks_ = NamedMutex::readyChecks.load();
        savedInterval_ = NamedMutex::readyIntervalMs.load();
    }
    void TearDown() override
    {
        NamedMutex::readyChecks = savedChecks_;
        NamedMutex::readyIntervalMs = savedInterval_;
        test_locks::removeLock(NamedMutex::path_for(name_));
    }
    int semval(const NamedMutex& m) { return ::semctl(m.semid(), 0, GETVAL); }

    std::string name_;
    int savedChecks_ = 0;
    int savedInterval_ = 0;
};

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe()
    {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    void put(int v) { ASSERT_EQ(::write(fd[1], &v, sizeof v), static_cast<ssize_t>(sizeof v)); }
    int get()
    {
        int v = -1;
        EXPECT_EQ(::read(fd[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
        return v;
    }
};

// Runs `take` on another thread and tells whether it finished within `limit`.
bool finishesWithin(std::future<void>& f, std::chrono::milliseconds limit)
{
    return f.wait_for(limit) == std::future_status::ready;
}

// How long a lock that is given back may take to reach its waiter: generous,
// since a loaded machine may not run the waiter (or the other process) for a
// long while; a wait ends as soon as the lock is taken.
constexpr std::chrono::milliseconds kTaken = 30s;

// Waits (at most kTaken) until `count` threads or processes wait on the semaphore.
bool waitersReach(int semid, int count)
{
    const auto end = std::chrono::steady_clock::now() + kTaken;
    while (::semctl(semid, 0, GETNCNT) != count) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST_F(NamedMutexTest, EmptyNameHasNoSemaphoreButStillExcludesThreads)
{
    NamedMutex m;
    EXPECT_FALSE(m.has_semaphore());
    m.lock();
    std::atomic<bool> taken{false};
    auto f = std::async(std::launch::async, [&] {
        m.lock();
        taken = true;
        m.unlock();
    });
    EXPECT_FALSE(finishesWithin(f, 50ms));
    EXPECT_FALSE(taken);
    m.unlock();
    EXPECT_TRUE(finishesWithin(f, kTaken));
    EXPECT_TRUE(taken);
}

TEST_F(NamedMutexTest, LockedAtConstructionHoldsUntilDestroyedAndKeepsUmask)
{
    const mode_t before = ::umask(027);
    {
        NamedMutex held(name_, true);
        ASSERT_TRUE(held.has_semaphore());
        EXPECT_EQ(semval(held), 0);
        NamedMutex other(name_, false);
        EXPECT_EQ(other.semid(), held.semid());
    }
    const mode_t during = ::umask(before);
    EXPECT_EQ(during, 027u) << "the process-wide umask must not change";

    struct stat st = {};
    ASSERT_EQ(::stat(NamedMutex::path_for(name_).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    NamedMutex probe(name_, false);
    EXPECT_EQ(semval(probe), 1) << "the destructor gives the lock back";
}

TEST_F(NamedMutexTest, ConstructedUnlockedIsReleasedOnlyByUnlock)
{
    NamedMutex a(name_, false);
    a.lock();
    {
        NamedMutex b(name_, false);  // destroyed without touching the lock
    }
    EXPECT_EQ(semval(a), 0);
    a.unlock();
    EXPECT_EQ(semval(a), 1);
}

TEST_F(NamedMutexTest, ExcludesAnotherProcess)
{
    NamedMutex parent(name_, false);
    ASSERT_TRUE(parent.has_semaphore());
    Pipe locked, release;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NamedMutex m(name_, true);
        locked.put(1);
        release.get();
        m.unlock();
        locked.put(2);
        ::_exit(0);
    }
    ASSERT_EQ(locked.get(), 1);
    auto f = std::async(std::launch::async, [&] { parent.lock(); });
    EXPECT_FALSE(finishesWithin(f, 100ms)) << "the child holds the lock";
    release.put(1);
    EXPECT_TRUE(finishesWithin(f, kTaken));
    parent.unlock();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(NamedMutexTest, HolderKilledWhileHoldingFreesTheLock)
{
    Pipe locked;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NamedMutex m(name_, true);
        locked.put(1);
        for (;;)
            ::pause();
    }
    ASSERT_EQ(locked.get(), 1);
    NamedMutex parent(name_, false);
    EXPECT_EQ(semval(parent), 0);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto f = std::async(std::launch::async, [&] { parent.lock(); });
    ASSERT_TRUE(finishesWithin(f, kTaken));
    parent.unlock();
}

TEST_F(NamedMutexTest, TwoProcessesCreatingAtOnceShareOneSet)
{
    Pipe go, result;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        go.get();
        NamedMutex m(name_, false);
        result.put(m.semid());
        ::_exit(0);
    }
    go.put(1);
    NamedMutex mine(name_, false);
    const int theirs = result.get();
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(mine.has_semaphore());
    EXPECT_EQ(theirs, mine.semid());
    EXPECT_EQ(semval(mine), 1);
}

TEST_F(NamedMutexTest, SetThatWasNeverPostedMakesInitFailAfterItsChecks)
{
    const std::string path = NamedMutex::path_for(name_);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    const key_t key = ::ftok(path.c_str(), 'a');
    ASSERT_NE(key, -1);
    // Its creator "died" between creating and posting it. A set left behind
    // under the same key (ftok keys keep only part of the inode number) is
    // removed first.
    int stale = ::semget(key, 1, 0666);
    if (stale != -1)
        ::semctl(stale, 0, IPC_RMID);
    ASSERT_NE(::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666), -1);

    NamedMutex::readyChecks = 3;
    NamedMutex::readyIntervalMs = 20;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(initsem(key, 1), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    NamedMutex m(name_, false);
    EXPECT_FALSE(m.has_semaphore()) << "every later init with that name fails too";
    // Without its semaphore the lock still works inside the process.
    m.lock();
    m.unlock();
}

TEST_F(NamedMutexTest, LockRetriesWhenInterruptedBySignal)
{
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = 0;  // no automatic restart: semop fails with EINTR
    struct sigaction old = {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    NamedMutex holder(name_, true);
    NamedMutex waiter(name_, false);
    std::atomic<bool> taken{false};
    std::promise<pthread_t> self;
    auto f = std::async(std::launch::async, [&] {
        self.set_value(::pthread_self());
        waiter.lock();
        taken = true;
        waiter.unlock();
    });
    const pthread_t thread = self.get_future().get();
    ASSERT_TRUE(waitersReach(holder.semid(), 1)) << "the waiter never waited on the semaphore";
    ::pthread_kill(thread, SIGUSR1);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken) << "an interrupted wait must go on waiting";
    holder.unlock();
    EXPECT_TRUE(finishesWithin(f, kTaken));
    EXPECT_TRUE(taken);
    holder.lock();  // the destructor gives it back once more
    ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
