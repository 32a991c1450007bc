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

std::string UpdaterLock::Path()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/q620-updater.lock";
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/q620-updater-" + std::to_string(::getuid()) + ".lock";
}

UpdaterLock::Result UpdaterLock::acquire(std::string& error)
{
    if (fd_ >= 0)
        return Result::Taken;
    const std::string path = Path();
    // Never through a link, and only a regular file of this user's: in a
    // shared temporary folder the name may have been taken by another user.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return Result::Unusable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        error = path + ": not a file of this user's own";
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
