#include "tests/TestLocks.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "NamedMutex.h"

namespace test_locks {

namespace {

// A name's start from the environment, as a part of a file name: letters,
// digits, '_' and '-' only (anything else becomes '_').
std::string fileNamePart(const char* text)
{
    std::string part = text ? text : "";
    for (char& c : part)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            c = '_';
    return part;
}

// Whether an entry of `folder` other than `path` gives `key`.
bool keyShared(const std::filesystem::path& folder, const std::filesystem::path& path, key_t key)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path() != path && NamedMutex::key_for(it->path().string()) == key)
            return true;
    return false;
}

}  // namespace

void removeLock(const std::string& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    const key_t key = NamedMutex::key_for(path);
    if (key != -1 && !keyShared(std::filesystem::path(path).parent_path(), path, key)) {
        const int id = ::semget(key, 1, 0);
        if (id != -1)
            ::semctl(id, 0, IPC_RMID);
    }
    ::rmdir(path.c_str());
}

std::vector<std::string> removeLocks(const std::string& start)
{
    const std::filesystem::path prefix(start);
    const std::string namesStart = prefix.filename().string();
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(prefix.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(namesStart, 0) == 0)
            found.push_back(it->path().string());
    std::vector<std::string> left;
    for (const auto& path : found) {
        removeLock(path);
        struct stat st = {};
        if (::lstat(path.c_str(), &st) == 0)
            left.push_back(path);
    }
    return left;
}

ProcessLocks::ProcessLocks()
{
    if (const char* inherited = std::getenv(kProcessPrefixVariable); inherited && *inherited) {
        prefix_ = fileNamePart(inherited);
    } else {
        const char* run = std::getenv(kRunPrefixVariable);
        prefix_ = (run && *run ? fileNamePart(run) : std::string("q620test_")) + std::to_string(::getpid()) + "_";
        ::setenv(kProcessPrefixVariable, prefix_.c_str(), 1);
        owner_ = ::getpid();
    }
    NamedMutex::set_name_prefix(prefix_);
    start_ = NamedMutex::path_for("");
}

ProcessLocks::~ProcessLocks()
{
    // Not in a child that a fork of this process made and that ends here.
    if (owner_ != ::getpid())
        return;
    for (const auto& path : removeLocks(start_))
        std::fprintf(stderr, "a lock folder of this test process stays: %s\n", path.c_str());
}

}  // namespace test_locks
