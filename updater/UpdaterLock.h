#pragma once
// One updater at a time: lock files held with flock(2) for the life of the
// object, both taken or none.
// - The user's lock: "q620-updater.lock" in the user's runtime folder
//   (XDG_RUNTIME_DIR), else "q620-updater-<uid>.lock" in the temporary folder
//   (TMPDIR, else /tmp); a variable that names no existing folder counts as
//   unset. It keeps a second updater of this user, in this session, away from
//   the devices.
// - The home folder's lock: "q620-updater.lock" beside the user defaults
//   (<home>/Library/Preferences, the home folder of platform::io::HomeFolder),
//   whatever the environment says of the runtime and temporary folders. The
//   user defaults are read once per process and written whole, so two
//   updaters over one home folder would each erase the other's settings copy.
//   Without a home folder, or where that folder cannot be made or the lock
//   file created (no user defaults can be written there either), there is
//   nothing to guard and only the user's lock is taken.
#include <string>

class UpdaterLock {
public:
    enum class Result { Taken, HeldElsewhere, Unusable };

    UpdaterLock() = default;
    ~UpdaterLock();  // lets go of the locks
    UpdaterLock(const UpdaterLock&) = delete;
    UpdaterLock& operator=(const UpdaterLock&) = delete;

    // The user's lock file.
    static std::string Path();
    // The home folder's lock file; empty without a home folder.
    static std::string HomePath();
    // Takes both locks without waiting (the user's first). HeldElsewhere or
    // Unusable (a file that cannot be opened, or is not this user's own
    // regular file): `error` names the file and says why, and no lock is held.
    Result acquire(std::string& error);
    // What the program says when acquire gave Unusable (with its `error`): the
    // file, why, and, when something is there, what to do: remove it when no
    // updater runs, where this user can; where not (another user's file in a
    // shared folder), a way that works.
    std::string UnusableMessage(const std::string& error) const;

private:
    Result take(const std::string& path, bool optional, int& fd, std::string& error);

    int fd_ = -1;
    int homeFd_ = -1;
    std::string refused_;  // the file acquire could not use
};
