#pragma once
// One updater at a time: a lock file held with flock(2) for the life of the
// object. The file is "q620-updater.lock" in the user's runtime folder
// (XDG_RUNTIME_DIR), else "q620-updater-<uid>.lock" in the temporary folder
// (TMPDIR, else /tmp); a variable that names no existing folder counts as
// unset. A second updater finds the lock held and stays away from the devices.
#include <string>

class UpdaterLock {
public:
    enum class Result { Taken, HeldElsewhere, Unusable };

    UpdaterLock() = default;
    ~UpdaterLock();  // lets go of the lock
    UpdaterLock(const UpdaterLock&) = delete;
    UpdaterLock& operator=(const UpdaterLock&) = delete;

    // The lock file of this user.
    static std::string Path();
    // Takes the lock without waiting. Unusable: the file cannot be opened
    // (or is not this user's own regular file); `error` names it and says why.
    Result acquire(std::string& error);
    // What the program says when the lock is Unusable (with acquire's
    // `error`): the file, why, and, when something is there, what to do
    // (remove it when no updater runs).
    static std::string UnusableMessage(const std::string& error);

private:
    int fd_ = -1;
};
