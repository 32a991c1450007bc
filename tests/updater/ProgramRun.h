#pragma once
// The program as a test starts it (tests/updater: the program's own suite and
// the demo in the window): its output read as it comes, its exit status, a
// home folder of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestBundle.h"

extern char** environ;

namespace updater_test {

// The program's output (standard output and error) as it runs.
class Program {
public:
    // `unset`: variables of this environment the program does not get.
    // `onTerminal`: its input and output are a terminal of its own (a
    // pseudo-terminal, its controlling terminal in a session of its own)
    // instead of /dev/null and a pipe. `user`: the user it runs as (a process
    // that may change its user, root; not on a terminal); when it cannot be
    // started so, its output says "not started as user".
    Program(const std::vector<std::string>& args, const std::string& home, const std::vector<std::string>& unset = {},
            bool onTerminal = false, std::optional<uid_t> user = std::nullopt)
    {
        int out[2] = {-1, -1};
        std::string terminal;
        if (onTerminal) {
            out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0 || !::ptsname(out[0]))
                return;
            terminal = ::ptsname(out[0]);
        } else if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (onTerminal) {
            // A session leader that opens a terminal takes it as its own.
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
            posix_spawn_file_actions_adddup2(&actions, 0, 1);
            posix_spawn_file_actions_adddup2(&actions, 0, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        }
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
        if (user && !onTerminal)
            pid_ = spawnAs(*user, out[1], argv, envp);
        else if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (out[1] >= 0)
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
    void signal(int number) { ::kill(pid_, number); }
    // Its terminal (or pipe) goes away: nothing reads the program any more.
    void hangUp()
    {
        ::close(fd_);
        fd_ = -1;
        ended_ = true;
    }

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
    // Reads to the end of the output and waits for the exit status (128 and
    // the signal's number when a signal ended it; -1 after `seconds`).
    int wait(double seconds = 120)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!ended_ && std::chrono::steady_clock::now() < end)
            readSome();
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end)
                return -1;
            ::usleep(20000);
        }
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
        if (n <= 0)  // the end of a pipe, or EIO once a terminal's other side is gone
            ended_ = true;
        else
            output.append(buffer, static_cast<std::size_t>(n));
    }

    // Starts the program as `user` (its group too, no other groups), its
    // output into `out`. Between fork and exec only calls that are safe in the
    // child of a threaded process.
    static pid_t spawnAs(uid_t user, int out, std::vector<char*>& argv, std::vector<char*>& envp)
    {
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        static const char failed[] = "not started as user\n";
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0 && ::dup2(in, 0) == 0 && ::dup2(out, 1) == 1 && ::dup2(out, 2) == 2 &&
            ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0)
            ::execve(argv[0], argv.data(), envp.data());
        [[maybe_unused]] const ssize_t n = ::write(out, failed, sizeof failed - 1);
        ::_exit(127);
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool ended_ = false;
};

// A folder of the test's own for a program it starts: its home folder (its
// logs go under the home's Library/Logs: the receiver library's engine log
// among them), the images it is given, its runtime folder. It is made in the
// test process's traces folder (DEVIO_XLOG_DIR, which tests/run-test.sh gives
// each test process and removes when the process passes), named after the
// test, so that what the program left there stays with a failed test's
// traces, beside the failure it explains; without DEVIO_XLOG_DIR, in the
// temporary folder, removed with the test.
struct TempHome {
    TempHome() : path(MakeFolder(traced)) {}
    ~TempHome()
    {
        std::error_code ec;
        if (!traced)
            std::filesystem::remove_all(path, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    bool traced = false;  // in the traces folder
    const std::string path;

private:
    static std::string MakeFolder(bool& traced)
    {
        const char* traces = std::getenv("DEVIO_XLOG_DIR");
        if (!traces || !*traces)
            return MakeTempFolder();
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::error_code ec;
        std::filesystem::create_directories(traces, ec);
        std::string pattern = std::string(traces) + "/" + (test ? test->name() : "test") + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return MakeTempFolder();
        traced = true;
        return pattern;
    }
};

}  // namespace updater_test
