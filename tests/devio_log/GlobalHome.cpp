// The whole test program logs into a private HOME, never the user's.
#include <cstdlib>

#include "LogTestSupport.h"

namespace {

// The folder goes when the tests are done, or at exit() in a process that
// leaves through it before (LogExitHelper.TraceThenExit: TearDown never runs
// there), never twice.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = logtest::makeTempFolder();
        ::setenv("HOME", folder_.c_str(), 1);
        static PrivateHome* const self = this;
        [[maybe_unused]] static const int registered = std::atexit([] { self->removeFolder(); });
    }
    void TearDown() override
    {
        devio::xlog_testing::reset();
        removeFolder();
    }

private:
    void removeFolder()
    {
        if (folder_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }

    std::string folder_;
};

[[maybe_unused]] ::testing::Environment* const privateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
