#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "XLogSettings.h"

namespace fuzz {

namespace {

// Where the private folders go, as the first harness of a process tree found TMPDIR.
constexpr const char* kTemporaryBase = "Q620_FUZZ_TMPDIR";

std::string& folder()
{
    static std::string path;
    return path;
}

void removeFolder()
{
    std::error_code ignored;
    if (!folder().empty())
        std::filesystem::remove_all(folder(), ignored);
}

// The folder's keeper: a child process that waits on a pipe whose write end
// only this process holds (close-on-exec: no program it starts holds it), so
// its read returns when this process has ended, in whatever way, and then
// removes the folder. It runs in a session of its own with no terminal
// signals and no inherited descriptors: an interrupt or a kill of the
// harness's process group, or a reader of the harness's output, ends the
// harness and still finds the folder removed. Called while the process has
// one thread (from the first static initialiser).
void keepFolder()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");  // then only a normal exit removes the folder
        return;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (child > 0) {
        ::close(fds[0]);
        return;  // the write end stays open for the process's life
    }
    ::setsid();
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        std::signal(signal, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(null, fd);
    const long open = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (open > 0 && open < 65536 ? open : 65536); ++fd)
        if (fd != fds[0])
            ::close(fd);
    char byte;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {}
    removeFolder();
    ::_exit(0);  // none of the harness's exit handlers: they are its own
}

}  // namespace

// Before every static initialiser of the program: the libraries' own start
// already traces and looks at HOME.
__attribute__((constructor(101))) static void prepareEarly() { PrepareProcess(); }

void PrepareProcess()
{
    if (!folder().empty())
        return;
    // The folder's place: TMPDIR as the harness was started with it (kept
    // for a program the harness starts, which sees the private folder as
    // TMPDIR: a target that starts itself again under a wrapper), else /tmp.
    const char* base = std::getenv(kTemporaryBase);
    if (base == nullptr) {
        const char* tmpdir = std::getenv("TMPDIR");
        base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        ::setenv(kTemporaryBase, base, 1);
        base = std::getenv(kTemporaryBase);
    }
    std::string pattern = std::string(base) + "/q620-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    folder() = pattern;
    std::atexit(removeFolder);
    keepFolder();
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("TMPDIR", pattern.c_str(), 1);
    ::setenv("DEVIO_XLOG_OUTPUT", "0", 1);
    ::unsetenv("DEVIO_XLOG_DIR");
    // Static initialisers may have traced already, before the variable was set.
    devio::SetTraceOutput(0);
}

const std::string& PrivateFolder() { return folder(); }

void Fail(const char* format, ...)
{
    std::fputs("fuzz check failed: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

std::string WriteFile(const std::string& name, const std::string& text)
{
    const std::string path = folder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return path;
}

std::string ReadFile(const std::string& name)
{
    std::ifstream in(folder() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace fuzz
