#include "UpdaterLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

UpdaterLock::~UpdaterLock()
{
    if (fd_ >= 0)
        ::close(fd_);  // the lock goes with the descriptor
}

namespace {

// The folder a variable names, when it names an existing one.
const char* FolderIn(const char* variable)
{
    const char* folder = std::getenv(variable);
    struct stat st {};
    return folder && *folder && ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) ? folder : nullptr;
}

}  // namespace

std::string UpdaterLock::Path()
{
    // A variable that names no existing folder counts as unset: the lock is
    // taken where it would be without it.
    if (const char* runtime = FolderIn("XDG_RUNTIME_DIR"))
        return std::string(runtime) + "/q620-updater.lock";
    const char* tmp = FolderIn("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/q620-updater-" + std::to_string(::getuid()) + ".lock";
}

namespace {

// Why the lock file cannot be opened, in the user's words.
std::string OpenFailure(int error)
{
    switch (error) {
        case ELOOP:
            return "it is a symbolic link";
        case EISDIR:
            return "it is a folder";
        case ENOENT:
        case ENOTDIR:
            return "its folder does not exist";
        case EACCES:
        case EPERM:
            return "this user may not open it";
        default:
            return std::strerror(error);
    }
}

}  // namespace

UpdaterLock::Result UpdaterLock::acquire(std::string& error)
{
    if (fd_ >= 0)
        return Result::Taken;
    const std::string path = Path();
    // Never through a link, and only a regular file of this user's: in a
    // shared temporary folder the name may have been taken by another user.
    // Opened without waiting, should the name be a FIFO.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + OpenFailure(errno);
        return Result::Unusable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        error = path + ": " +
                (!S_ISREG(st.st_mode) ? "it is not a regular file (a FIFO, a device or a socket)"
                                      : "it belongs to another user");
        ::close(fd);
        return Result::Unusable;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool held = errno == EWOULDBLOCK;
        error = path + (held ? ": held by another updater" : std::string(": ") + std::strerror(errno));
        ::close(fd);
        return held ? Result::HeldElsewhere : Result::Unusable;
    }
    fd_ = fd;
    return Result::Taken;
}

std::string UpdaterLock::UnusableMessage(const std::string& error)
{
    std::string text = "The updater's lock file cannot be used (" + error + "): this updater ends.\n";
    // Only what is there is named to be removed.
    struct stat st {};
    const std::string path = Path();
    if (::lstat(path.c_str(), &st) == 0)
        text += "If no updater is running, remove " + path + " and start the updater again.\n";
    return text;
}
