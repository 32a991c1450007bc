#include "UpdaterLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/io/Files.h"

UpdaterLock::~UpdaterLock()
{
    // The locks go with the descriptors.
    if (homeFd_ >= 0)
        ::close(homeFd_);
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

// The folder a variable names, when it names an existing one.
const char* FolderIn(const char* variable)
{
    const char* folder = std::getenv(variable);
    struct stat st {};
    return folder && *folder && ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) ? folder : nullptr;
}

// The folder beside the user defaults, as the user-defaults store names it.
std::string PreferencesFolder()
{
    const std::string home = platform::io::HomeFolder();
    return home.empty() ? std::string() : home + "/Library/Preferences";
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

std::string UpdaterLock::HomePath()
{
    const std::string folder = PreferencesFolder();
    return folder.empty() ? std::string() : folder + "/q620-updater.lock";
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

// Whether the user defaults can be written beside the home folder's lock:
// the home folder exists and its Library/Preferences is (or can be made) a
// folder this user may change. A home folder that does not exist is never
// made.
bool PreferencesWritable(const std::string& folder)
{
    const std::filesystem::path home = std::filesystem::path(folder).parent_path().parent_path();
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return !ec && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

UpdaterLock::Result UpdaterLock::take(const std::string& path, bool optional, int& fd, std::string& error)
{
    // The home folder's lock guards the user defaults beside it: where they
    // cannot be written, there is nothing to guard.
    if (optional && (path.empty() || !PreferencesWritable(std::filesystem::path(path).parent_path())))
        return Result::Taken;
    // Never through a link, and only a regular file of this user's: in a
    // shared temporary folder the name may have been taken by another user.
    // Opened without waiting, should the name be a FIFO.
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (file < 0) {
        error = path + ": " + OpenFailure(errno);
        refused_ = path;
        return Result::Unusable;
    }
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        error = path + ": " +
                (!S_ISREG(st.st_mode) ? "it is not a regular file (a FIFO, a device or a socket)"
                                      : "it belongs to another user");
        refused_ = path;
        ::close(file);
        return Result::Unusable;
    }
    int rc;
    do {
        rc = ::flock(file, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool held = errno == EWOULDBLOCK;
        error = path + (held ? ": held by another updater" : std::string(": ") + std::strerror(errno));
        if (!held)
            refused_ = path;
        ::close(file);
        return held ? Result::HeldElsewhere : Result::Unusable;
    }
    fd = file;
    return Result::Taken;
}

UpdaterLock::Result UpdaterLock::acquire(std::string& error)
{
    if (fd_ >= 0)
        return Result::Taken;
    refused_.clear();
    int user = -1, home = -1;
    Result result = take(Path(), false, user, error);
    if (result == Result::Taken)
        result = take(HomePath(), true, home, error);
    if (result != Result::Taken) {
        if (user >= 0)
            ::close(user);
        return result;
    }
    fd_ = user;
    homeFd_ = home;
    return Result::Taken;
}

namespace {

// Why this user cannot remove the file at `path`; empty when they can: its
// folder must let them change it, and a sticky folder (a shared temporary
// folder) lets only the file's owner or the folder's remove it.
std::string WhyNotRemovable(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path();
    struct stat dir {
    }, file{};
    if (::stat(folder.c_str(), &dir) != 0 || ::lstat(path.c_str(), &file) != 0)
        return {};
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "its folder " + folder + " does not let this user change it";
    const uid_t me = ::geteuid();
    if ((dir.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && dir.st_uid != me)
        return "it belongs to another user, in a folder shared with other users";
    return {};
}

}  // namespace

std::string UpdaterLock::UnusableMessage(const std::string& error) const
{
    std::string text = "The updater's lock file cannot be used (" + error + "): this updater ends.\n";
    // Only what is there is named to be removed, and only by whoever can.
    struct stat st {};
    const std::string& path = refused_.empty() ? Path() : refused_;
    if (::lstat(path.c_str(), &st) != 0)
        return text;
    const std::string why = WhyNotRemovable(path);
    if (why.empty())
        return text + "If no updater is running, remove " + path + " and start the updater again.\n";
    text += "This user cannot remove " + path + " (" + why + "). ";
    if (path != HomePath()) {
        // The user's lock goes where the environment says.
        const char* variable = FolderIn("XDG_RUNTIME_DIR") ? "XDG_RUNTIME_DIR" : "TMPDIR";
        text += std::string("Start the updater with ") + variable +
                " set to a folder of this user's own (for example the home folder), or ask the system's "
                "administrator to remove the file.\n";
    } else {
        text += "Ask the system's administrator to remove it, then start the updater again.\n";
    }
    return text;
}
