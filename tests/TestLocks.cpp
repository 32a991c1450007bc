/*
 * Names a test process's NamedMutex locks and removes the folders and System V semaphore sets they
 * leave behind. ProcessLocks builds a prefix from the run's start, the process ID and the IPC
 * namespace mark, or inherits one through the environment, and hands it to NamedMutex. In the
 * process that chose the prefix, its destructor sweeps every folder under that prefix with
 * removeLocks. removeLock deletes a semaphore set only when no other lock folder beside it,
 * outside a known different namespace, maps to the same key.
 */
#include "tests/TestLocks.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "NamedMutex.h"

namespace test_locks {

namespace {

// A name's start from the environment, as a part of a file name: letters,
// digits, '_', '-' and '@' (of the namespace's mark) only (anything else
// becomes '_').
std::string fileNamePart(const char* text)
{
    // A null text gives an empty part. For example, "run 1/x" becomes "run_1_x".
    std::string part = text ? text : "";
    for (char& c : part)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '@')
            c = '_';
    return part;
}

constexpr const char* kMarkStart = "@ipc";

// The namespace mark in a lock name (empty: none).
std::string markIn(const std::string& name)
{
    // For example, "a@ipc123_b" gives "@ipc123". "@ipc_", "@ipc12x_" or a mark without a closing
    // '_' give empty.
    const auto at = name.find(kMarkStart);
    if (at == std::string::npos)
        return {};
    const auto digits = at + std::strlen(kMarkStart), end = name.find('_', digits);
    if (end == std::string::npos || end == digits ||
        !std::all_of(name.begin() + digits, name.begin() + end, [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return name.substr(at, end - at);
}

// Another lock folder of `folder` than `path` that gives `key` and whose
// names do not say that its set lives in another IPC namespace than this
// process's (empty: none).
std::string keySharer(const std::filesystem::path& folder, const std::filesystem::path& path, key_t key)
{
    // Only names that start like lock folders are compared. The rest of each name is searched for
    // a namespace mark.
    const std::string start = std::filesystem::path(lockPathStart()).filename().string();
    const std::string ours = namespaceMark();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->path() == path || name.rfind(start, 0) != 0)
            continue;
        const std::string mark = markIn(name.substr(start.size()));
        // A folder whose name has no mark, or a process that has none, cannot be ruled out, so the
        // folder counts as a possible sharer.
        if (!mark.empty() && !ours.empty() && mark != ours)
            continue;
        if (NamedMutex::key_for(it->path().string()) == key)
            return it->path().string();
    }
    return {};
}

}  // namespace

std::string lockPathStart()
{
    const std::string prefix = NamedMutex::name_prefix();
    std::string start = NamedMutex::path_for("");
    // path_for("") ends with the names' prefix, so cutting that many characters leaves the folder
    // and the fixed start. std::min keeps the cut from underflowing.
    start.resize(start.size() - std::min(start.size(), prefix.size()));
    return start;
}

std::string namespaceMark()
{
    // "ipc:[<inode number>]"
    char link[64] = {};
    // readlink adds no terminating null and returns -1 on failure. Either way the text is built
    // from the returned length, so a failure gives an empty mark.
    const ssize_t length = ::readlink("/proc/self/ns/ipc", link, sizeof link - 1);
    const std::string text(link, length > 0 ? static_cast<size_t>(length) : 0);
    const auto open = text.find('['), close = text.find(']');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1)
        return {};
    // The inode digits are wrapped as "@ipc<digits>_" so that markIn checks them. For example,
    // "ipc:[123]" gives "@ipc123".
    return markIn(kMarkStart + text.substr(open + 1, close - open - 1) + "_");
}

std::string processPrefix(pid_t pid, const std::string& mark)
{
    const char* run = std::getenv(kRunPrefixVariable);
    // An empty run prefix falls back to the fixed start, just as an unset one does.
    return (run && *run ? fileNamePart(run) : std::string("q620test_")) + std::to_string(pid) + mark + "_";
}

void removeLock(const std::string& path)
{
    struct stat st = {};
    // lstat does not follow a link, so a link, a non-folder or a folder of another user is left
    // alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    const key_t key = NamedMutex::key_for(path);
    // A key of -1 skips the semaphore, but the folder is still removed.
    if (key != -1) {
        const std::string sharer = keySharer(std::filesystem::path(path).parent_path(), path, key);
        // Flags of 0 only look the set up and never create one.
        const int id = ::semget(key, 1, 0);
        if (id != -1 && sharer.empty())
            ::semctl(id, 0, IPC_RMID);
        else if (id != -1)
            std::fprintf(stderr, "the semaphore set of the lock folder %s stays: %s gives the same key\n", path.c_str(),
                         sharer.c_str());
    }
    ::rmdir(path.c_str());
}

std::vector<std::string> removeLocks(const std::string& start)
{
    const std::filesystem::path prefix(start);
    const std::string namesStart = prefix.filename().string();
    std::vector<std::string> found;
    std::error_code ec;
    // Paths are collected before anything is removed, so the removals do not disturb the directory
    // iteration.
    for (std::filesystem::directory_iterator it(prefix.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(namesStart, 0) == 0)
            found.push_back(it->path().string());
    std::vector<std::string> left;
    for (const auto& path : found) {
        removeLock(path);
        struct stat st = {};
        // Whatever still exists after removal is returned to the caller.
        if (::lstat(path.c_str(), &st) == 0)
            left.push_back(path);
    }
    return left;
}

ProcessLocks::ProcessLocks()
{
    if (const char* inherited = std::getenv(kProcessPrefixVariable); inherited && *inherited) {
        // An inherited prefix is cleaned again. owner_ stays 0, so this process never removes the
        // locks.
        prefix_ = fileNamePart(inherited);
    } else {
        prefix_ = processPrefix(::getpid());
        ::setenv(kProcessPrefixVariable, prefix_.c_str(), 1);
        owner_ = ::getpid();
    }
    // This must run before the process creates any lock, or that lock gets the library's default
    // name.
    NamedMutex::set_name_prefix(prefix_);
    start_ = NamedMutex::path_for("");
}

ProcessLocks::~ProcessLocks()
{
    // Not in a child that a fork of this process made and that ends here.
    if (owner_ != ::getpid())
        return;
    // Folders that removal left are reported, but the process still ends normally.
    for (const auto& path : removeLocks(start_))
        std::fprintf(stderr, "a lock folder of this test process stays: %s\n", path.c_str());
}

}  // namespace test_locks
