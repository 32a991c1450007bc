// Files of the user's folders opened to be written: a regular file (or a new
// one) is opened; a FIFO, a device node, a symbolic link or a folder is
// refused at once, and left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "TestSupport.h"
#include "platform/io/Files.h"

namespace {

namespace fs = std::filesystem;
using platform::io::OpenStatus;

// Tests run under the fixture's temporary dir; Read and Write check results with plain streams and
// system calls, apart from the code under test.
class OpenForWriting : public platform_test::TempDirTest {
protected:
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file as bytes; a file that cannot be opened reads as empty.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Writes through the descriptor and closes it.
    static bool Write(int fd, const std::string& text)
    {
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // close runs before written is tested, so the descriptor is closed even when the write
        // came up short.
        return ::close(fd) == 0 && written;
    }
};

TEST_F(OpenForWriting, RegularFilesAreOpenedAsAsked)
{
    // Starts at Failed so the Ok checked below proves the call set it.
    OpenStatus status = OpenStatus::Failed;
    const std::string path = dir + "/log";
    int fd = platform::io::OpenFileForWriting(path, O_WRONLY | O_CREAT | O_APPEND, 0640, &status);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(status, OpenStatus::Ok);
    // The flags asked for neither, yet the descriptor must be blocking and close-on-exec.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(Write(fd, "one "));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);  // created with the mode
    // Reopens without O_CREAT and with mode 0; O_APPEND places two after the earlier text, giving
    // one two.
    fd = platform::io::OpenFileForWriting(path, O_RDWR | O_APPEND, 0, &status);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Write(fd, "two"));
    EXPECT_EQ(Read(path), "one two");
    // O_TRUNC empties one two before new is written.
    fd = platform::io::OpenFileForWriting(path, O_WRONLY | O_TRUNC, 0, &status);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Write(fd, "new"));
    EXPECT_EQ(Read(path), "new");
}

TEST_F(OpenForWriting, WhatIsNoRegularFileIsRefusedAndLeftAlone)
{
    // Both links point at target; reading kept at the end proves O_TRUNC never reached it through
    // a link.
    std::ofstream(dir + "/target") << "kept";
    const struct {
        const char* name;
        std::function<std::string()> make;  // the path
        OpenStatus status;
    } cases[] = {
        {"a FIFO", [&] { return dir + "/fifo"; }, OpenStatus::NotRegular},
        {"a link to a file",
         [&] {
             fs::create_symlink(dir + "/target", dir + "/link");
             return dir + "/link";
         },
         OpenStatus::NotRegular},
        {"a link to nothing",
         [&] {
             fs::create_symlink(dir + "/nothing", dir + "/dangling");
             return dir + "/dangling";
         },
         OpenStatus::NotRegular},
        {"a device node", [] { return std::string("/dev/null"); }, OpenStatus::NotRegular},
        {"a folder",
         [&] {
             fs::create_directory(dir + "/folder");
             return dir + "/folder";
         },
         OpenStatus::Failed},
    };
    // Made before the loop because the FIFO case only names the path; with no reader, a blocking
    // write-only open of it would wait.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        // Each path is tried once truncating and once appending, both with O_CREAT, so a refusal
        // must come before any create or truncate.
        for (const int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_APPEND | O_CREAT}) {
            // Starts at Ok so each expected status proves it was written.
            OpenStatus status = OpenStatus::Ok;
            const int fd = platform::io::OpenFileForWriting(path, flags, 0600, &status);
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(status, c.status);
            // Closes a descriptor that a failing case returned, so it does not stay open into the
            // next case.
            if (fd >= 0)
                ::close(fd);
        }
    }
    EXPECT_EQ(Read(dir + "/target"), "kept");
    // O_CREAT through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dir + "/nothing"));
    EXPECT_TRUE(fs::is_fifo(dir + "/fifo"));
}

}  // namespace
