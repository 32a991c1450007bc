// Atomic file writes that fail: the reason comes back as an errno value, the
// old file stays as it was, and no temporary file is left behind.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/io/Files.h"

namespace {

namespace fs = std::filesystem;

class AtomicWrite : public platform_test::TempDirTest {
protected:
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(AtomicWrite, FailuresSayWhyAndLeaveTheOldFileWhole)
{
    std::ofstream(dir + "/old") << "old";
    std::ofstream(dir + "/plain") << "a file, not a folder";
    fs::create_directory(dir + "/taken");

    platform::io::AtomicWriteOptions noFolders;
    noFolders.create_folders = false;
    platform::io::AtomicWriteOptions refused;
    refused.replace = [](const std::string&, const std::string&) {
        errno = EXDEV;
        return false;
    };
    const struct {
        const char* name;
        std::string path;
        platform::io::AtomicWriteOptions options;
        int error;
    } cases[] = {
        {"missing folder not made", dir + "/missing/file", noFolders, ENOENT},
        {"folder is a plain file", dir + "/plain/file", {}, ENOTDIR},
        {"a folder stands at the name", dir + "/taken", {}, EISDIR},
        {"replacement refused", dir + "/old", refused, EXDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        EXPECT_FALSE(platform::io::WriteFileAtomically(c.path, "new", c.options, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(Read(dir + "/old"), "old");
        EXPECT_EQ(Names(), (std::vector<std::string>{"old", "plain", "taken"}));
    }

    int error = -1;
    EXPECT_TRUE(platform::io::WriteFileAtomically(dir + "/old", "new", noFolders, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Read(dir + "/old"), "new");
}

}  // namespace
