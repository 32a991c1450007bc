#include "platform/io/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform::io {

const char* Describe(ReadStatus status)
{
    switch (status) {
        case ReadStatus::Ok:
            return "read";
        case ReadStatus::Missing:
            return "missing";
        case ReadStatus::NotRegular:
            return "not a regular file";
        case ReadStatus::TooLarge:
            return "too large";
        case ReadStatus::Failed:
            break;
    }
    return "unreadable";
}

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir)
            return {};
        return found->pw_dir;
    }
}

ReadStatus ReadRegularFile(const std::string& path, std::size_t limit, std::string& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadStatus::Missing : ReadStatus::Failed;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return ReadStatus::Failed;
    if (!S_ISREG(info.st_mode))
        return ReadStatus::NotRegular;
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit)
        return ReadStatus::TooLarge;
    // The file may grow while it is read: read one byte past the limit to see it.
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > limit)
                return ReadStatus::TooLarge;
            text.resize(used + 4096 > limit + 1 ? limit + 1 : used + 4096);
        }
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ReadStatus::Failed;
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit)
        return ReadStatus::TooLarge;
    text.resize(used);
    out = std::move(text);
    return ReadStatus::Ok;
}

const char* Describe(OpenStatus status)
{
    switch (status) {
        case OpenStatus::Ok:
            return "opened";
        case OpenStatus::NotRegular:
            return "not a regular file";
        case OpenStatus::Failed:
            break;
    }
    return "cannot be opened";
}

int OpenFileForWriting(const std::string& path, int flags, unsigned mode, OpenStatus* status)
{
    OpenStatus ignored;
    OpenStatus& result = status != nullptr ? *status : ignored;
    // O_TRUNC waits for the check: a file that is refused is left as it is.
    const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) {
        // A symbolic link (ELOOP), or a FIFO without a reader (ENXIO).
        result = errno == ELOOP || errno == ENXIO ? OpenStatus::NotRegular : OpenStatus::Failed;
        return -1;
    }
    struct stat info;
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const int fileFlags = regular ? ::fcntl(fd, F_GETFL) : -1;
    if (!regular || fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0 ||
        ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0)) {
        const int error = regular ? errno : EINVAL;
        ::close(fd);
        errno = error;
        result = regular ? OpenStatus::Failed : OpenStatus::NotRegular;
        return -1;
    }
    result = OpenStatus::Ok;
    return fd;
}

namespace {
// Position just past `end` at or after i, or npos.
std::size_t after(std::string_view t, std::size_t i, std::string_view end)
{
    const std::size_t at = t.find(end, i);
    return at == std::string_view::npos ? at : at + end.size();
}
}  // namespace

bool XmlNestingWithin(std::string_view t, int limit)
{
    int depth = 0;
    std::size_t i = 0;
    const std::size_t n = t.size();
    while (i < n) {
        const std::size_t lt = t.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= n)
            break;
        i = lt + 1;
        const std::string_view rest = t.substr(i);
        if (rest[0] == '/') {
            if (depth > 0)
                --depth;
            i = after(t, i, ">");
        } else if (rest[0] == '?') {
            i = after(t, i, "?>");
        } else if (rest.substr(0, 3) == "!--") {
            i = after(t, i, "-->");
        } else if (rest.substr(0, 8) == "![CDATA[") {
            i = after(t, i, "]]>");
        } else if (rest[0] == '!') {
            // A document type, with an internal subset in brackets.
            int brackets = 0;
            for (; i < n; ++i) {
                if (t[i] == '[')
                    ++brackets;
                else if (t[i] == ']')
                    --brackets;
                else if (t[i] == '>' && brackets <= 0)
                    break;
            }
            if (i < n)
                ++i;
        } else {
            // A start tag: up to its '>' outside quoted attribute values.
            char quote = 0;
            std::size_t j = i;
            for (; j < n; ++j) {
                const char c = t[j];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= n)
                break;  // unterminated: the parser refuses it
            if (t[j - 1] != '/' && ++depth > limit)
                return false;
            i = j + 1;
        }
        if (i == std::string_view::npos)
            break;
    }
    return true;
}

namespace {

// The temporary file of a write of "<path>": "<path>.XXXXXX", the Xs six
// letters or digits (mkostemp).
constexpr char kTemporarySuffix[] = ".XXXXXX";
constexpr std::size_t kTemporaryRandom = 6;
// How many temporary files one write makes at most, when they are removed
// before it holds them.
constexpr int kTemporaryAttempts = 8;

bool IsTemporaryOf(std::string_view name, std::string_view base)
{
    if (name.size() != base.size() + 1 + kTemporaryRandom || name.substr(0, base.size()) != base ||
        name[base.size()] != '.')
        return false;
    for (const char c : name.substr(base.size() + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options, int* error)
{
    const std::filesystem::path target(path);
    if (options.create_folders && target.has_parent_path()) {
        std::error_code ignored;  // a folder that cannot be made fails the write below
        std::filesystem::create_directories(target.parent_path(), ignored);
    }
    // The errno of the first step that did not succeed.
    int failure = 0;
    auto failed = [&failure](bool ok) {
        if (!ok && failure == 0)
            failure = errno != 0 ? errno : EIO;
        return !ok;
    };
    std::string temporary;
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        temporary = path + kTemporarySuffix;
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
            break;
        if (options.created)
            options.created(temporary);
        // Held until it is renamed or removed (see `holder` below): what
        // removes the temporary files of writes that died leaves this one
        // alone. Where the file system has no such locks the write goes on
        // without.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
        // Removed before it was held (taken for one a dead write left): the
        // rename would fail, so another is made.
        struct stat made {};
        if (attempt < kTemporaryAttempts && ::fstat(fd, &made) == 0 && made.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        break;
    }
    if (!failed(fd >= 0)) {
        // The lock stays while a descriptor of the file is open: this one is
        // closed after the rename, `fd` before it (its close can report a
        // failed write).
        const int holder = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            errno = 0;
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (failed(n > 0))
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (failure == 0)
            failed(::fsync(fd) == 0);
        const bool closed = ::close(fd) == 0;
        if (failure == 0)
            failed(closed);
        if (failure == 0) {
            const bool replaced =
                options.replace ? options.replace(temporary, path) : ::rename(temporary.c_str(), path.c_str()) == 0;
            failed(replaced);
        }
        if (failure != 0)
            ::unlink(temporary.c_str());
        if (holder >= 0)
            ::close(holder);
    }
    if (error != nullptr)
        *error = failure;
    if (failure != 0)
        errno = failure;
    return failure == 0;
}

std::size_t RemoveAbandonedTemporaries(const std::string& path)
{
    const std::filesystem::path target(path);
    const std::string base = target.filename().string();
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    if (base.empty())
        return 0;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return 0;
    const int dir = ::dirfd(listing);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (IsTemporaryOf(entry->d_name, base))
            names.emplace_back(entry->d_name);
    std::size_t removed = 0;
    for (const auto& name : names) {
        struct stat seen {};
        if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
            seen.st_uid != ::geteuid())
            continue;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {};
        struct stat now {};
        // A write that is still running holds its file: left alone. Once held
        // here, the name must still be the file that was checked.
        if (::fstat(fd, &held) == 0 && SameFile(held, seen) && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(now, held) && ::unlinkat(dir, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
}

}  // namespace platform::io
