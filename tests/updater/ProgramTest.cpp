// The program itself: `q620-updater --demo --no-window </dev/null` runs the
// whole simulated update in the terminal, refuses the interrupt (the close
// box) while the mouse's firmware is sent, and exits with 0 once its checks
// hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "AppText.h"
#include "TestBundle.h"
#include "UpdaterLock.h"

extern char** environ;

namespace updater_test {
namespace {

// The program's output (standard output and error) as it runs.
class Program {
public:
    // `unset`: variables of this environment the program does not get.
    Program(const std::vector<std::string>& args, const std::string& home, const std::vector<std::string>& unset = {})
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "HOME" && std::find(unset.begin(), unset.end(), name) == unset.end())
                env.push_back(entry);
        }
        env.push_back("HOME=" + home);  // its trace file goes there
        std::vector<char*> argv, envp;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool started() const { return pid_ > 0 && fd_ >= 0; }
    void interrupt() { ::kill(pid_, SIGINT); }

    // Reads until `text` shows up after `from` (or the output ends, or time is up).
    bool readUntil(const std::string& text, std::size_t from = 0, double seconds = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (output.find(text, from) == std::string::npos) {
            if (ended_ || std::chrono::steady_clock::now() > end)
                return false;
            readSome();
        }
        return true;
    }
    // Reads to the end of the output and waits for the exit status.
    int wait()
    {
        while (!ended_)
            readSome();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string output;

private:
    void readSome()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            ended_ = true;
        else
            output.append(buffer, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool ended_ = false;
};

// A home folder of the program's own for the test's life.
struct TempHome {
    ~TempHome()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    const std::string path = MakeTempFolder();
};

// The whole demo: the mouse and then its receiver updated, the mouse paired
// again; an interrupt is refused while either is flashed.
TEST(Program, TheDemoRunsToItsEndRefusingAnInterruptWhileTheMouseIsUpdated)
{
    TestBundle bundle;  // the application's texts, to recognise its lines
    TempHome home;
    Program demo({UPDATER_PROGRAM, "--demo", "--no-window"}, home.path);
    ASSERT_TRUE(demo.started());
    for (const char* flashing : {"IDS_DFU_UPDATING", "IDS_RECEIVER_DFU_PROGRESS"}) {
        SCOPED_TRACE(flashing);
        ASSERT_TRUE(demo.readUntil(LoadText(flashing))) << demo.output;
        const std::size_t sent = demo.output.size();
        demo.interrupt();
        ASSERT_TRUE(demo.readUntil("The window cannot be closed now.", sent)) << demo.output;
    }
    EXPECT_EQ(demo.wait(), 0) << demo.output;
    // The account of the run, in its order.
    std::size_t at = 0;
    const std::string end = LoadText("IDS_UP_TO_DATE");
    const std::vector<std::string> steps = {
        "Demo: found the mouse (outdated) and its receiver RQR_039_004_00035 (outdated)",
        "backed up; it restarts in its bootloader", "its main image is sent", "the radio image is sent",
        "restarts with its new firmware", "settings are restored", "the receiver's update starts",
        "which takes the signed image", "it restarts with its new firmware", "pairing lock is open", end};
    for (const std::string& step : steps) {
        const std::size_t found = demo.output.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << demo.output;
        at = found;
    }
    for (const char* check : {"the mouse's flash holds the two images", "the mouse's settings are back",
                              "the receiver runs the new firmware", "the mouse is paired again"})
        EXPECT_NE(demo.output.find(std::string("Demo: ") + check + ": yes"), std::string::npos) << check;
}

// Another updater holds the lock (in the runtime folder): the program says
// that an update is already running and ends with 1 before it looks for a
// device.
TEST(Program, ASecondUpdaterSaysThatAnUpdateIsRunningAndEnds)
{
    TestBundle bundle;
    TempHome runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    UpdaterLock first;
    std::string why;
    ASSERT_EQ(first.acquire(why), UpdaterLock::Result::Taken) << why;
    TempHome home;
    Program second({UPDATER_PROGRAM, "--no-window"}, home.path);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(second.readUntil("An update is already running", 0, 10)) << second.output;
    EXPECT_EQ(second.wait(), 1) << second.output;
    EXPECT_EQ(second.output.find(LoadText("IDS_CHECK_FW_VERSION")), std::string::npos) << second.output;
    ::unsetenv("XDG_RUNTIME_DIR");
}

// The demo takes no lock (its devices are its own): it runs beside an updater.
TEST(Program, WithoutADisplayTheProgramSaysSoAndRunsInTheTerminal)
{
    TestBundle bundle;
    TempHome home;
    TempHome runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    UpdaterLock updater;
    std::string why;
    ASSERT_EQ(updater.acquire(why), UpdaterLock::Result::Taken) << why;
    Program demo({UPDATER_PROGRAM, "--demo"}, home.path, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.readUntil("No display could be opened: the updater runs in the terminal.")) << demo.output;
    EXPECT_TRUE(demo.readUntil(LoadText("IDS_DFU_PUSH_START"))) << demo.output;
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace updater_test
