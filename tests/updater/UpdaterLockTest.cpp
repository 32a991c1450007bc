// One updater at a time: the lock file, per user, held with flock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

// A lock file the updater cannot take (a link, a FIFO, a folder, another
// user's file) is named with the reason, and the program's message says to
// remove it when no updater is running. Nothing waits on a FIFO.
TEST_F(UpdaterLockTest, ALockFileThatCannotBeTakenIsNamedWithWhatToDo)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
    const std::string path = UpdaterLock::Path();
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: not possible here
        const char* reason;
    } cases[] = {
        {"a link", [&] { return ::symlink((folder + "/elsewhere").c_str(), path.c_str()) == 0; },
         "it is a symbolic link"},
        {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, "it is not a regular file"},
        {"a folder", [&] { return ::mkdir(path.c_str(), 0700) == 0; }, "it is a folder"},
        {"another user's file",
         [&] {
             // Only a user who may give a file away makes one of another user's.
             const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0666);
             const bool given = fd >= 0 && ::fchown(fd, 65534, 65534) == 0;
             if (fd >= 0)
                 ::close(fd);
             return given;
         },
         "it belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (!c.make()) {
            EXPECT_STREQ(c.what, "another user's file");
            continue;
        }
        std::string why;
        UpdaterLock lock;
        EXPECT_EQ(lock.acquire(why), UpdaterLock::Result::Unusable);
        EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        const std::string message = UpdaterLock::UnusableMessage(why);
        EXPECT_NE(message.find("If no updater is running, remove " + path + " and start the updater again."),
                  std::string::npos)
            << message;
        std::filesystem::remove_all(path, ec);
        EXPECT_EQ(lock.acquire(why), UpdaterLock::Result::Taken) << why;  // once it is removed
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
    const std::string message = UpdaterLock::UnusableMessage(UpdaterLock::Path() + ": its folder does not exist");
    EXPECT_EQ(message.find("remove"), std::string::npos) << message;
}

}  // namespace
}  // namespace updater_test
