// Atomic file writes that fail: the reason comes back as an errno value, the
// old file stays as it was, and no temporary file is left behind.
#include <stdio.h>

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

class AtomicWrite : public platform_test::TempDirTest {};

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

// A write holds its temporary file until the rename: what removes the
// temporary files of writes that died never takes it, and one taken before
// the write held it is made again.
TEST_F(AtomicWrite, ATemporaryFileIsNeverTakenFromARunningWrite)
{
    std::ofstream(dir + "/old") << "old";
    int made = 0;
    std::size_t removedWhileHeld = 0;
    platform::io::AtomicWriteOptions options;
    options.created = [&](const std::string&) {
        if (++made == 1) {  // found before the write holds it: taken for a dead write's
            EXPECT_EQ(platform::io::RemoveAbandonedTemporaries(dir + "/old"), 1u);
        }
    };
    options.replace = [&](const std::string& temporary, const std::string& target) {
        removedWhileHeld = platform::io::RemoveAbandonedTemporaries(target);
        return ::rename(temporary.c_str(), target.c_str()) == 0;
    };
    int error = -1;
    EXPECT_TRUE(platform::io::WriteFileAtomically(dir + "/old", "new", options, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(removedWhileHeld, 0u);
    EXPECT_EQ(Read(dir + "/old"), "new");
    EXPECT_EQ(Names(), (std::vector<std::string>{"old"}));
}

}  // namespace
