// The whole test program logs into a private HOME, never the user's.
#include "LogTestSupport.h"

namespace {

class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = logtest::makeTempFolder();
        ::setenv("HOME", folder_.c_str(), 1);
    }
    void TearDown() override
    {
        devio::xlog_testing::reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

private:
    std::string folder_;
};

[[maybe_unused]] ::testing::Environment* const privateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
