/*
 * Implements the logger's operating-system hooks for a POSIX system. Settings come from a
 * property-list file under the home folder, read afresh through SettingsFile on each call. The log
 * folder comes from an environment variable or the home folder and is made on demand. The purge
 * walks that folder and deletes matching files a week or more older than the newest. Console lines
 * go to standard error after a byte filter. purgeOldLogFiles calls getLogPath itself, so it
 * searches the folder that getLogPath names at that moment.
 */
#include "XLogPlatformSpecific.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "XLogSettingsFile.h"
#include "xlog.h"

namespace devio {

namespace {

constexpr char kLoggingKey[] = "com.korvaine.devio.logging";
constexpr char kEnableLoggingKey[] = "com.korvaine.devio.enableLogging";
constexpr char kLevelKey[] = "com.korvaine.devio.loggingLevel";
constexpr char kOutputKey[] = "com.korvaine.devio.loggingOutput";
constexpr char kTracingOutputKey[] = "com.korvaine.devio.tracingOutput";
constexpr char kTagLevelKey[] = "com.korvaine.devio.logTagLevel";
constexpr char kTagsKey[] = "com.korvaine.devio.logTags";

bool isFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes path and its parents (mode 0755), the parents from `from` on
// (an index into path; those before it are never made); true when it is a
// folder afterwards.
bool makeFolders(const std::string& path, std::size_t from = 0)
{
    std::string partial;
    std::size_t pos = from;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        partial = path.substr(0, end);
        // An empty partial, from a leading slash, is skipped. EEXIST is accepted so that existing
        // parents pass. For "/a/b/" the steps are "/a", "/a/b", then "/a/b/" again, which only
        // gives EEXIST.
        if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    // EEXIST is also returned when a plain file holds the name, so success is judged by what the
    // path is now.
    return isFolder(path);
}

struct LogFileRecord {
    std::string relativePath;
    time_t modified;
};

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Walks the folder open at dirFd, subfolders included, without following
// symbolic links, and notes the log files of this program.
void collectLogFiles(int dirFd, const std::string& prefix, const std::string& suffix, int depth,
                     std::vector<LogFileRecord>& files)
{
    // On success the DIR takes over dirFd and closedir releases it; on failure the descriptor must
    // be closed here.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a link reports itself as a link, which is neither S_ISDIR nor
        // S_ISREG, so links are skipped.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string relative = prefix + name;
        if (S_ISDIR(st.st_mode)) {
            // Bounds the recursion; deeper folders are not searched.
            if (depth >= 16)
                continue;
            // O_NOFOLLOW refuses a link even if the entry was swapped for one after fstatat.
            const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                collectLogFiles(sub, relative + "/", suffix, depth + 1, files);
        } else if (S_ISREG(st.st_mode) && relative.rfind("xlog_", 0) == 0 && endsWith(relative, suffix)) {
            files.push_back({relative, st.st_mtime});
        }
    }
    ::closedir(dir);
}

}  // namespace

std::string XLogPlatformSpecific::settingsPath()
{
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    return std::string(home) + "/Library/Preferences/com.korvaine.xlog.plist";
}

void XLogPlatformSpecific::getLogSettings(unsigned& enable, unsigned& level, unsigned& output,
                                          std::vector<std::string>* notes)
{
    const SettingsFile settings = SettingsFile::read(settingsPath(), notes);
    // The first key wins. The second is read only when the first is absent, not when it is
    // unreadable.
    if (settings.has(kLoggingKey))
        enable = settings.boolValue(kLoggingKey) ? 1 : 0;
    else if (settings.has(kEnableLoggingKey))
        enable = settings.boolValue(kEnableLoggingKey) ? 1 : 0;
    if (settings.has(kLevelKey))
        level = static_cast<unsigned>(settings.integerValue(kLevelKey));
    if (settings.has(kOutputKey))
        output = static_cast<unsigned>(settings.integerValue(kOutputKey));
    else if (settings.has(kTracingOutputKey))
        output = static_cast<unsigned>(settings.integerValue(kTracingOutputKey));
}

bool XLogPlatformSpecific::initTags(std::string& tags, unsigned& tagLevel, std::vector<std::string>* notes)
{
    const SettingsFile settings = SettingsFile::read(settingsPath(), notes);
    if (notes)  // the file was read a moment ago for the other settings
        notes->erase(std::unique(notes->begin(), notes->end()), notes->end());
    if (settings.has(kTagLevelKey))
        tagLevel = static_cast<unsigned>(settings.integerValue(kTagLevelKey));
    // A null result covers both an absent key and one of another type; only the second case earns
    // a note.
    const std::string* list = settings.stringValue(kTagsKey);
    if (!list) {
        if (settings.has(kTagsKey) && notes)
            notes->push_back("ignoring " + std::string(kTagsKey) + ": not a string");
        return false;
    }
    tags = *list;
    return true;
}

bool XLogPlatformSpecific::getLogPath(char* buffer, std::size_t size)
{
    std::string folder;
    bool made = false;
    if (const char* dir = std::getenv("DEVIO_XLOG_DIR"); dir && *dir) {
        folder = dir;
        if (folder.back() != '/')
            folder += '/';
        // The strict check leaves room for the terminator that the memcpy below copies. With size
        // 300, a 299-character folder fits in all 300 bytes.
        made = folder.size() < size && makeFolders(folder);
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        // A home folder that does not exist is never made, only the folders
        // under one that does.
        const std::string base = home;
        folder = base + "/Library/Logs/xlog_korvaine/";
        // Starting past the home prefix means nothing at or above the home folder is ever created.
        made = folder.size() < size && isFolder(base) && makeFolders(folder, base.size() + 1);
    }
    // The caller traces the failure; the user hears of it from the program,
    // not from here.
    if (!made)
        return false;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return true;
}

void XLogPlatformSpecific::purgeOldLogFiles(const char* procname, const char* nameSpace)
{
    char folder[300];
    if (!getLogPath(folder, sizeof folder))
        return;
    const int dirFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    const std::string suffix = std::string("_") + procname + "_" + nameSpace + ".dblog";
    std::vector<LogFileRecord> files;
    // collectLogFiles closes the descriptor it is given, so it gets a duplicate and dirFd stays
    // open for unlinkat.
    collectLogFiles(::dup(dirFd), "", suffix, 0, files);
    // With no files, latest stays 0 and both loops do nothing.
    time_t latest = 0;
    for (const LogFileRecord& file : files)
        if (file.modified > latest)
            latest = file.modified;
    for (const LogFileRecord& file : files) {
        // Whole days behind the newest file, not behind the clock. A file 8 days and 5 seconds
        // older gives 8 and is deleted. The newest file always gives 0.
        const int age = static_cast<int>((latest - file.modified) / 86400);
        const std::string path = folder + file.relativePath;
        if (age >= 7) {
            // relativePath may include subfolders, and it resolves against dirFd.
            if (::unlinkat(dirFd, file.relativePath.c_str(), 0) == 0)
                xTrace2a("Untagged", 4, __PRETTY_FUNCTION__, "Purging %d day old log file %s", age, path.c_str());
            else
                xTrace2a("Untagged", 1, __PRETTY_FUNCTION__, "DeleteFile failed on %s", path.c_str());
        } else {
            xTrace2a("Untagged", 4, __PRETTY_FUNCTION__, "Keeping %d day old log file %s", age, path.c_str());
        }
    }
    ::close(dirFd);
}

void XLogPlatformSpecific::outputToConsole(const char* line)
{
    if (!line)
        return;
    char ascii[1024];
    std::size_t n = 0;
    // Input past 1024 bytes is dropped; no terminator is needed because write takes the count n.
    for (const char* p = line; *p && n < sizeof ascii; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        ascii[n++] = (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) ? static_cast<char>(c) : '?';
    }
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(STDERR_FILENO, ascii + done, n - done);
        // An interrupted write is retried. Any other error, or a write of zero bytes, abandons the
        // rest of the line.
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<std::size_t>(w);
    }
}

void XLogPlatformSpecific::getProcessName(char* buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return;
    // readlink does not terminate its result; size - 1 keeps a byte for the terminator even when
    // the path is cut.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, size - 1);
    if (n > 0) {
        buffer[n] = '\0';
        return;
    }
    // Used when readlink fails or returns nothing.
    std::snprintf(buffer, size, "%s", program_invocation_name ? program_invocation_name : "");
}

// The kernel's thread id, not a pthread handle.
std::uint64_t XLogPlatformSpecific::getThreadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

int XLogPlatformSpecific::getProcessId() { return static_cast<int>(::getpid()); }

}  // namespace devio
