// One updater at a time: the lock file, per user, held with flock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "TestBundle.h"
#include "UpdaterLock.h"

namespace updater_test {
namespace {

// An environment variable set for the test's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class UpdaterLockTest : public ::testing::Test {
protected:
    ~UpdaterLockTest() override
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    const std::string folder = MakeTempFolder();
    // A home folder of the test's own: the home folder's lock goes there.
    const std::string home = MakeFolder(folder + "/home");
    const ScopedEnv homeEnv{"HOME", home.c_str()};

    static std::string MakeFolder(const std::string& path)
    {
        std::filesystem::create_directories(path);
        return path;
    }
};

TEST_F(UpdaterLockTest, TheSecondUpdaterFindsTheFirstUntilItEnds)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
    EXPECT_EQ(UpdaterLock::Path(), folder + "/q620-updater.lock");
    std::string why;
    auto first = std::make_unique<UpdaterLock>();
    ASSERT_EQ(first->acquire(why), UpdaterLock::Result::Taken) << why;
    UpdaterLock second;
    EXPECT_EQ(second.acquire(why), UpdaterLock::Result::HeldElsewhere);
    EXPECT_NE(why.find(UpdaterLock::Path()), std::string::npos) << why;
    first.reset();  // the first updater ended
    EXPECT_EQ(second.acquire(why), UpdaterLock::Result::Taken) << why;
}

TEST_F(UpdaterLockTest, WithoutARuntimeFolderTheTemporaryFolderHoldsAFileOfThisUsersOwn)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", folder.c_str());
    const std::string path = folder + "/q620-updater-" + std::to_string(::getuid()) + ".lock";
    EXPECT_EQ(UpdaterLock::Path(), path);
    // A link planted under the name is never followed.
    std::filesystem::create_symlink(folder + "/elsewhere", path);
    std::string why;
    UpdaterLock lock;
    EXPECT_EQ(lock.acquire(why), UpdaterLock::Result::Unusable);
    EXPECT_FALSE(std::filesystem::exists(folder + "/elsewhere"));
    std::filesystem::remove(path);
    EXPECT_EQ(lock.acquire(why), UpdaterLock::Result::Taken) << why;
}

// A lock file the updater cannot take is named with the reason, and the
// program's message says to remove it when no updater is running; once it is
// removed the lock is taken.
void ExpectRefusedWithWhatToDo(const std::string& path, const char* reason)
{
    std::string why;
    UpdaterLock lock;
    EXPECT_EQ(lock.acquire(why), UpdaterLock::Result::Unusable);
    EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(reason), std::string::npos) << why;
    const std::string message = lock.UnusableMessage(why);
    EXPECT_NE(message.find("If no updater is running, remove " + path + " and start the updater again."),
              std::string::npos)
        << message;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    EXPECT_EQ(lock.acquire(why), UpdaterLock::Result::Taken) << why;
}

// A link, a FIFO or a folder under the name of either lock: the user's, or
// the home folder's beside the user defaults. Nothing waits on a FIFO.
TEST_F(UpdaterLockTest, ALockFileThatCannotBeTakenIsNamedWithWhatToDo)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
    std::filesystem::create_directories(home + "/Library/Preferences");
    EXPECT_EQ(UpdaterLock::HomePath(), home + "/Library/Preferences/q620-updater.lock");
    for (const std::string& path : {UpdaterLock::Path(), UpdaterLock::HomePath()}) {
        SCOPED_TRACE(path);
        struct Case {
            const char* what;
            std::function<int()> make;  // 0, or -1 with errno
            const char* reason;
        } cases[] = {
            {"a link", [&] { return ::symlink((folder + "/elsewhere").c_str(), path.c_str()); },
             "it is a symbolic link"},
            {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600); }, "it is not a regular file"},
            {"a folder", [&] { return ::mkdir(path.c_str(), 0700); }, "it is a folder"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            ASSERT_EQ(c.make(), 0) << std::strerror(errno);
            ExpectRefusedWithWhatToDo(path, c.reason);
        }
    }
}

// One updater per home folder, whatever the environment says of the runtime
// and temporary folders (a desktop session beside an ssh or su session, cron,
// another TMPDIR): the user defaults are read once per process and written
// whole, so a second updater over the same folder would erase the first one's
// settings copy. It ends, and holds no lock once it has; updaters over
// different home folders both run, and so they do where there is no home
// folder to keep user defaults in (none is made).
TEST_F(UpdaterLockTest, OneUpdaterPerHomeFolderWhateverTheEnvironmentSays)
{
    const std::string run1 = MakeFolder(folder + "/run1"), run2 = MakeFolder(folder + "/run2");
    const std::string tmp2 = MakeFolder(folder + "/tmp2"), otherHome = MakeFolder(folder + "/other home");
    const std::string link = folder + "/home link", missing = folder + "/missing home";
    std::filesystem::create_directory_symlink(home, link);
    struct Env {
        std::string home, runtime, tmp;  // runtime, tmp empty: unset
    };
    struct Case {
        const char* what;
        Env first, second;
        bool secondRuns;
    } cases[] = {
        {"another runtime folder", {home, run1, ""}, {home, run2, ""}, false},
        {"no runtime folder, another TMPDIR", {home, run1, ""}, {home, "", tmp2}, false},
        {"the home folder through a link", {home, "", folder}, {link, run2, ""}, false},
        {"another home folder", {home, run1, ""}, {otherHome, run2, ""}, true},
        {"no home folder", {missing, run1, ""}, {missing, run2, ""}, true},
    };
    const auto take = [](const Env& env, UpdaterLock& lock, std::string& why) {
        ScopedEnv homeVar("HOME", env.home.c_str());
        ScopedEnv runtimeVar("XDG_RUNTIME_DIR", env.runtime.empty() ? nullptr : env.runtime.c_str());
        ScopedEnv tmpVar("TMPDIR", env.tmp.empty() ? nullptr : env.tmp.c_str());
        return lock.acquire(why);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        UpdaterLock first;
        ASSERT_EQ(take(c.first, first, why), UpdaterLock::Result::Taken) << why;
        UpdaterLock second;
        if (c.secondRuns) {
            EXPECT_EQ(take(c.second, second, why), UpdaterLock::Result::Taken) << why;
            EXPECT_FALSE(std::filesystem::exists(missing));
            continue;
        }
        EXPECT_EQ(take(c.second, second, why), UpdaterLock::Result::HeldElsewhere) << why;
        EXPECT_NE(why.find("/Library/Preferences/q620-updater.lock: held by another updater"), std::string::npos)
            << why;
        // The second let go of the lock of its own runtime or temporary
        // folder: another updater there, over another home folder, runs.
        UpdaterLock third;
        EXPECT_EQ(take({otherHome, c.second.runtime, c.second.tmp}, third, why), UpdaterLock::Result::Taken) << why;
    }
}

// XDG_RUNTIME_DIR or TMPDIR naming no existing folder (a folder gone, a
// file) counts as unset: the lock is taken where it would be without it, and
// nothing that is not there is ever named to be removed.
TEST_F(UpdaterLockTest, AVariableNamingNoFolderCountsAsUnset)
{
    const std::string uid = std::to_string(::getuid());
    const std::string file = folder + "/a file";
    const int fd = ::creat(file.c_str(), 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        const char* what;
        std::string runtime, tmp;  // empty: unset
        std::string lock;
    } cases[] = {
        {"runtime folder gone", folder + "/gone", folder, folder + "/q620-updater-" + uid + ".lock"},
        {"runtime folder a file", file, folder, folder + "/q620-updater-" + uid + ".lock"},
        {"both gone", folder + "/gone", folder + "/gone too", "/tmp/q620-updater-" + uid + ".lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime.c_str());
        ScopedEnv tmp("TMPDIR", c.tmp.c_str());
        EXPECT_EQ(UpdaterLock::Path(), c.lock);
        if (c.lock.rfind(folder, 0) != 0)
            continue;  // the machine's own /tmp is not taken by a test
        std::string why;
        UpdaterLock lock;
        EXPECT_EQ(lock.acquire(why), UpdaterLock::Result::Taken) << why;
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
    ASSERT_FALSE(std::filesystem::exists(UpdaterLock::Path()));
    const std::string message = UpdaterLock().UnusableMessage(UpdaterLock::Path() + ": its folder does not exist");
    EXPECT_EQ(message.find("remove"), std::string::npos) << message;
}

// A regular file of another user's: it is given to a user other than the one
// who runs the tests (65534, or 65533 when that is the runner); where no file
// can be given away (not root), the case is skipped.
TEST_F(UpdaterLockTest, AnotherUsersLockFileIsNamedWithWhatToDo)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
    const std::string path = UpdaterLock::Path();
    const uid_t other = ::getuid() == 65534 ? 65533 : 65534;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const bool given = ::fchown(fd, other, static_cast<gid_t>(-1)) == 0;
    const int error = errno;
    ::close(fd);
    if (!given)
        GTEST_SKIP() << "a file cannot be given to another user here (" << std::strerror(error)
                     << "): only root, or a user who may change a file's owner, makes one";
    ExpectRefusedWithWhatToDo(path, "it belongs to another user");
}

}  // namespace
}  // namespace updater_test
