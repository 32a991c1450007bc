// One updater at a time: the lock file, per user, held with flock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace
}  // namespace updater_test
