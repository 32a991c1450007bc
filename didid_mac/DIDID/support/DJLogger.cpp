/*
 * Keeps the library's engine log, an optional statistics CSV and a pending-update note under
 * HOME/Library/Logs. The constructor derives the folder and opens the log. Log writes take a
 * mutex, stamp each line with the time, and put a dated banner before the first line. InitLogger's
 * size check cuts a log that has reached kMaxLogSize down to its newest kKeptLogSize bytes, using
 * a side file. Every file is opened through OpenUserFile.
 */
#include "DJLogger.h"

#include "FileIo.h"
#include "Singleton.h"
#include "platform/Foundation/NSProcessInfo.h"
#include "platform/io/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kEngineLog = "/Korvaine/Ambrel/EngineLog.txt";
const char* const kPendingDfu = "/Korvaine/Ambrel/PendingDfu.txt";
const char* const kStatisticsFolder = "/Korvaine/Ambrel/__DEBUG_LOGS__";
// A folder path of 512 bytes or more is not used, which leaves the logger without any files.
const size_t kMaxFolderLength = 512;
const size_t kMaxPendingRead = 1024;
const size_t kMaxPendingFile = size_t(1) << 20;  // a larger one is none of ours
const mode_t kFolderMode = 0755;

bool IsFolder(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes the folder `base` + "/" + `below` and its missing parents under
// `base`, which must exist: a missing base (the home folder) is never made.
bool MakeFoldersUnder(const std::string& base, const std::string& below, mode_t mode)
{
    // The base must already be a folder; only the levels below it are made.
    if (!IsFolder(base))
        return false;
    const std::string path = base + "/" + below;
    // With base "/h" and below "A/B", the loop makes "/h/A" and then "/h/A/B". At the last level
    // slash is npos, so substr takes the whole path. An EEXIST is tolerated, and the final
    // IsFolder rejects a path that exists but is not a folder.
    for (size_t slash = path.find('/', base.size() + 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return IsFolder(path);
    }
}

// The read is retried after an interruption and stops at end of file or on an error. It returns
// the bytes read, which may be fewer than size.
size_t ReadAt(int fd, char* buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, offset + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += size_t(got);
    }
    return done;
}

// localtime_r fills the caller's struct, so concurrent callers do not share a static buffer.
std::tm LocalNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    return local;
}

// Every file of the library in the user's folder: a regular file (or a new
// one), never a FIFO, a device node or a symbolic link, and nothing waits.
// -1 when refused, with the reason in `status`.
int OpenUserFile(const std::string& path, int flags, platform::io::OpenStatus& status)
{
    return platform::io::OpenFileForWriting(path, flags, 0666, &status);
}

// The engine log cannot note its own refusal: the system log does.
int OpenLog(const std::string& path)
{
    platform::io::OpenStatus status = platform::io::OpenStatus::Ok;
    const int fd = OpenUserFile(path, O_RDWR | O_APPEND | O_CREAT, status);
    if (fd < 0)
        NSLog("Receiver library: engine log %s refused (%s); no engine log is kept", path.c_str(),
              platform::io::Describe(status));
    return fd;
}

}  // namespace

DJLogger::DJLogger()
{
    started_ = LocalNow();
    const char* home = std::getenv("HOME");
    // A missing, empty or too-long HOME leaves logFolder_ empty. The path getters then return
    // empty strings, and InitLogger returns 0.
    if (home != nullptr && *home != '\0') {
        std::string folder = std::string(home) + "/Library/Logs";
        if (folder.size() < kMaxFolderLength) {
            home_ = home;
            logFolder_ = std::move(folder);
        }
    }
    InitLogger();
}

DJLogger::~DJLogger()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (statistics_ != nullptr)
        std::fclose(statistics_);
    statistics_ = nullptr;
    if (LogOpen()) {
        // The closing separator is written only if something was logged, so a session with no
        // lines leaves no mark.
        if (bannerWritten_)
            WriteStamped(
                "-------------------------------------------------------------------------------------------------\n ");
        ::close(logFd_);
    }
    logFd_ = -1;
}

DJLogger& DJLogger::Instance() { return Singleton<DJLogger>::Instance(); }

// The paths are the folder plus a fixed suffix: with HOME "/h" the log is
// "/h/Library/Logs/Korvaine/Ambrel/EngineLog.txt".
std::string DJLogger::EngineLogPath() const { return logFolder_.empty() ? std::string() : logFolder_ + kEngineLog; }

std::string DJLogger::PendingDfuPath() const { return logFolder_.empty() ? std::string() : logFolder_ + kPendingDfu; }

std::string DJLogger::StatisticsFolder() const
{
    return logFolder_.empty() ? std::string() : logFolder_ + kStatisticsFolder;
}

// The lock is dropped before CheckMaximumSize, because that function takes the non-recursive mutex
// itself. The result is 1 only when the log is open at the end.
int DJLogger::InitLogger()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (logFolder_.empty())
            return 0;
        if (!LogOpen()) {
            // Without its folder (no home folder, or one that cannot be
            // written) there is no log, and nothing to say: the program
            // tells its user that no log file is kept.
            if (!MakeFoldersUnder(home_, "Library/Logs/Korvaine/Ambrel", kFolderMode))
                return 0;
            logFd_ = OpenLog(EngineLogPath());
        }
        if (!LogOpen())
            return 0;
    }
    CheckMaximumSize();
    std::lock_guard<std::mutex> lock(mutex_);
    if (statisticsOn_)
        OpenStatistics();
    return LogOpen() ? 1 : 0;
}

void DJLogger::SetStatistics(bool on)
{
    // Turning statistics off does not close an open statistics file; DFULog keeps writing to it
    // until destruction.
    statisticsOn_ = on;
    std::lock_guard<std::mutex> lock(mutex_);
    if (on)
        OpenStatistics();
}

// Mutex held.
void DJLogger::OpenStatistics()
{
    if (!LogOpen() || statistics_ != nullptr)
        return;
    const std::string folder = StatisticsFolder();
    // Only the last folder is made. Its parent exists, because an open log means Korvaine/Ambrel
    // was found or made.
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return;
    char name[1024];
    // The name uses the logger's start time as stored in std::tm, so the month counts from 0 and
    // the year counts from 1900.
    const int length = std::snprintf(name, sizeof name, "%s/%s_%d_%d_%d_Time_%d_%d_%d.csv", folder.c_str(),
                                     "DFU_Engineering_Stats", started_.tm_mday, started_.tm_mon, started_.tm_year,
                                     started_.tm_hour, started_.tm_min, started_.tm_sec);
    // A name that does not fit is refused rather than opened cut short.
    if (length < 0 || size_t(length) >= sizeof name)
        return;
    platform::io::OpenStatus status = platform::io::OpenStatus::Ok;
    const int fd = OpenUserFile(name, O_WRONLY | O_APPEND | O_CREAT, status);
    if (fd < 0) {
        WriteLine(std::string("Statistics file ") + name + " refused: " + platform::io::Describe(status));
        return;
    }
    statistics_ = ::fdopen(fd, "a");
    // When fdopen fails, the descriptor is closed here so it is not left open.
    if (statistics_ == nullptr)
        ::close(fd);
    if (statistics_ != nullptr) {
        std::fputs(
            "TEST NAME; DEVICE NAME; ATTEMPT; RESULT; EXEC TIME; PACKETS SENT; PACKET FAILURE; LINK LOSSES; "
            "RESTARTS; COMMENTS;\n",
            statistics_);
        std::fflush(statistics_);
    }
}

void DJLogger::AddTimeStamp(char* text, size_t capacity)
{
    if (text == nullptr || capacity == 0)
        return;
    const std::tm now = LocalNow();
    char stamped[kMaxLine + 1];
    // The stamp is "[hh:mm:ss]: " in front of the text, so "Start" at 09:05:03 becomes
    // "[09:05:03]: Start". The result is cut to capacity - 1 characters.
    std::snprintf(stamped, sizeof stamped, "[%02d:%02d:%02d]: %.*s", now.tm_hour, now.tm_min, now.tm_sec,
                  int(strnlen(text, capacity)), text);
    const size_t length = std::min(std::strlen(stamped), capacity - 1);
    std::memcpy(text, stamped, length);
    text[length] = '\0';
}

// Mutex held: writes the stamped text (without a newline).
void DJLogger::WriteStamped(const char* text)
{
    char line[kMaxLine + 1];
    // The text is cut to kMaxLine characters before stamping, and the 12-character stamp can then
    // push the tail of a long line out.
    std::snprintf(line, sizeof line, "%s", text);
    AddTimeStamp(line, sizeof line);
    WriteAll(logFd_, line, std::strlen(line));
}

void DJLogger::LogString(int level, const char* text, size_t length)
{
    if (text == nullptr)
        return;
    // Filtered lines return before the mutex is taken. length and kMaxLine both cap how much text
    // is read.
    if ((level == kLevelStatistics && !statisticsOn_) || (level == kLevelVerbose && !verbose_))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    WriteLine(std::string(text, std::min(strnlen(text, length), kMaxLine)));
}

// Mutex held.
void DJLogger::WriteLine(const std::string& text)
{
    if (!LogOpen())
        return;
    if (!bannerWritten_) {
        const std::tm now = LocalNow();
        char banner[256];
        // Unlike the statistics file name, the banner shows the month counted from 1 and the full
        // year. Its trailing "\n " puts a space before the next stamp.
        std::snprintf(banner, sizeof banner,
                      "----------[%02d-%02d-%04d]------------------------- Ambrel API "
                      "------------------------------------\n ",
                      now.tm_mon + 1, now.tm_mday, now.tm_year + 1900);
        WriteStamped(banner);
        bannerWritten_ = true;
    }
    WriteStamped(text.c_str());
    WriteAll(logFd_, "\n", 1);
}

void DJLogger::DFULog(const char* text)
{
    if (text == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (statistics_ == nullptr)
        return;
    // Statistics lines are written without a stamp and flushed one by one.
    std::fprintf(statistics_, "%s\n", text);
    std::fflush(statistics_);
}

int DJLogger::PendingDFULog(const char* text)
{
    if (logFolder_.empty())
        return 0;
    const std::string path = PendingDfuPath();
    // A null text deletes the note and reports 1, whether or not the unlink succeeded.
    if (text == nullptr) {
        ::unlink(path.c_str());
        return 1;
    }
    platform::io::OpenStatus status = platform::io::OpenStatus::Ok;
    // O_TRUNC replaces any earlier note. No mutex is held here, so the refusal can go through
    // LogString, which takes it.
    const int fd = OpenUserFile(path, O_WRONLY | O_CREAT | O_TRUNC, status);
    if (fd < 0) {
        const std::string line = "Pending-update file " + path + " refused: " + platform::io::Describe(status);
        LogString(1, line.c_str(), line.size());
        return 0;
    }
    const bool written = WriteAll(fd, text, std::strlen(text));
    return ::close(fd) == 0 && written ? 1 : 0;
}

int DJLogger::ReadPendingDFUInfo(char* buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return 0;
    buffer[0] = '\0';
    if (logFolder_.empty())
        return 0;
    std::string text;
    // The whole file is refused if it is larger than kMaxPendingFile.
    if (platform::io::ReadRegularFile(PendingDfuPath(), kMaxPendingFile, text) != platform::io::ReadStatus::Ok)
        return 0;
    // At most 1024 bytes are copied, and fewer if capacity - 1 is smaller. The function returns 1
    // only when something was read.
    const size_t count = std::min({text.size(), kMaxPendingRead, capacity - 1});
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return count > 0 ? 1 : 0;
}

int DJLogger::GetOfficialLogLines(char* buffer, uint32_t* size, uint16_t* percentage)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadTail(buffer, size, percentage);
}

// Mutex held.
int DJLogger::ReadTail(char* buffer, uint32_t* size, uint16_t* percentage)
{
    if (buffer == nullptr || size == nullptr || percentage == nullptr || !LogOpen())
        return 0;
    // The whole buffer is cleared, so bytes past the copied tail read as zero.
    std::memset(buffer, 0, *size);
    struct stat info;
    if (::fstat(logFd_, &info) != 0)
        return 0;
    const uint64_t fileSize = uint64_t(info.st_size);
    const uint64_t wanted = std::min<uint64_t>(*size, fileSize);
    const size_t count = ReadAt(logFd_, buffer, size_t(wanted), off_t(fileSize - wanted));
    // At least one character plus the terminator slot is needed. An empty log stops here, which
    // also keeps fileSize from being 0 in the division below.
    if (count < 2)
        return 0;
    *size = uint32_t(count);
    *percentage = uint16_t(100 - uint64_t(count) * 100 / fileSize);
    if (count < fileSize) {
        // The first line was cut: blank it.
        for (size_t i = 0; i < count && buffer[i] != '\n'; ++i)
            buffer[i] = ' ';
    }
    // The last byte read becomes the terminator, so *size counts it and the text is count - 1
    // characters long.
    buffer[count - 1] = '\0';
    return 1;
}

void DJLogger::CheckMaximumSize()
{
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat info;
    if (!LogOpen() || ::fstat(logFd_, &info) != 0 || uint64_t(info.st_size) < kMaxLogSize)
        return;
    CutLog();
}

// Mutex held. Keeps the newest part of the log. The tail is written to a side
// file first and moved over the log, so a failure leaves the log as it was.
void DJLogger::CutLog()
{
    // If the buffer cannot be allocated, the log is simply left uncut.
    std::unique_ptr<char[]> tail(new (std::nothrow) char[kKeptLogSize]);
    if (!tail)
        return;
    uint32_t size = kKeptLogSize;
    uint16_t percentage = 0;
    if (!ReadTail(tail.get(), &size, &percentage))
        return;

    const std::string path = EngineLogPath();
    const std::string side = path + ".new";
    platform::io::OpenStatus status = platform::io::OpenStatus::Ok;
    const int fd = OpenUserFile(side, O_WRONLY | O_CREAT | O_TRUNC, status);
    if (fd < 0) {
        WriteLine("Engine log not cut: " + side + " refused: " + platform::io::Describe(status));
        return;
    }
    // size - 1 leaves out the terminator that ReadTail put in place of the last byte, and a
    // newline is written in its place.
    const bool written = WriteAll(fd, tail.get(), size - 1) && WriteAll(fd, "\n", 1);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(side.c_str(), path.c_str()) != 0) {
        ::unlink(side.c_str());
        return;
    }
    ::close(logFd_);
    // After the rename, logFd_ still refers to the replaced file, so the log is reopened. If that
    // fails, logFd_ is -1 and the log counts as closed.
    logFd_ = OpenLog(path);
}

int DJLogger::OutputToBuffer(const uint8_t* bytes, size_t count, char* text, size_t capacity)
{
    if (text == nullptr || capacity == 0)
        return 0;
    std::string out = "[";
    char hex[8];
    // Each byte becomes " xx ", so {0x10, 0xFF} gives "[ 10  ff ]" and null bytes give "[]". The
    // result is cut to capacity - 1 characters, and the function returns the length kept.
    for (size_t i = 0; bytes != nullptr && i < count; ++i) {
        std::snprintf(hex, sizeof hex, " %02x ", bytes[i]);
        out += hex;
    }
    out += "]";
    const size_t length = std::min(out.size(), capacity - 1);
    std::memcpy(text, out.data(), length);
    text[length] = '\0';
    return int(length);
}

void DJLogger::OutputDebugString(const char*) {}

void EngineLog(const char* format, ...)
{
    char text[DJLogger::kMaxLine + 1];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Text longer than kMaxLine is cut by vsnprintf. An empty result or a formatting error logs
    // nothing; any other text goes to LogString at level 1.
    if (length > 0)
        DJLogger::Instance().LogString(1, text, std::strlen(text));
}
