// The library's text files in the user's log folder ("$HOME/Library/Logs"):
// the engine log "Korvaine/Ambrel/EngineLog.txt", the pending-update file
// "Korvaine/Ambrel/PendingDfu.txt" and the optional statistics file under
// "Korvaine/Ambrel/__DEBUG_LOGS__". The folders are made under the home
// folder when missing; a home folder that does not exist is never made (the
// logger then keeps no files).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

class DJLogger {
public:
    // Levels with a condition; every other level is always written.
    static constexpr int kLevelStatistics = 4;
    static constexpr int kLevelVerbose = 8;
    // A log of this size or more is cut to its last kKeptLogSize bytes.
    static constexpr uint64_t kMaxLogSize = 10000001;
    static constexpr uint32_t kKeptLogSize = 1000000;
    // Longest line: the time stamp and the text.
    static constexpr size_t kMaxLine = 1023;

    DJLogger();
    ~DJLogger();
    DJLogger(const DJLogger&) = delete;
    DJLogger& operator=(const DJLogger&) = delete;

    // The process-wide logger, made on first use.
    static DJLogger& Instance();

    // Makes the folders, opens the engine log and applies its size cap; opens the
    // statistics file when statistics are on. 1 when the engine log is open.
    int InitLogger();

    // Rewrites the text as "[hh:mm:ss]: text", cut to the capacity (and to 1023 characters).
    static void AddTimeStamp(char* text, size_t capacity);
    void LogString(int level, const char* text, size_t length);
    void DFULog(const char* text);
    // Records (text) or clears (null) the update in progress; 1 on success.
    int PendingDFULog(const char* text);
    // Up to 1024 bytes of the pending-update file, NUL-terminated within the
    // capacity; 1 when at least one byte was read.
    int ReadPendingDFUInfo(char* buffer, size_t capacity);
    // The newest part of the engine log: up to *size bytes, *size := count read,
    // *percentage := share of the log left out. 1 on success.
    int GetOfficialLogLines(char* buffer, uint32_t* size, uint16_t* percentage);
    void CheckMaximumSize();
    // "[" then " %02x " per byte, then "]", cut to the capacity; answers the length written.
    static int OutputToBuffer(const uint8_t* bytes, size_t count, char* text, size_t capacity);
    static void OutputDebugString(const char* text);

    // Both off after construction.
    void SetVerbose(bool on) { verbose_ = on; }
    void SetStatistics(bool on);

    // Empty when HOME is not set.
    const std::string& LogFolder() const { return logFolder_; }
    std::string EngineLogPath() const;
    std::string PendingDfuPath() const;
    std::string StatisticsFolder() const;

private:
    bool LogOpen() const { return logFd_ >= 0; }
    void OpenStatistics();
    void WriteStamped(const char* text);
    // One line of the engine log, with the banner before the first (mutex held).
    void WriteLine(const std::string& text);
    int ReadTail(char* buffer, uint32_t* size, uint16_t* percentage);
    void CutLog();

    std::mutex mutex_;
    int logFd_ = -1;
    FILE* statistics_ = nullptr;
    std::string home_;  // HOME, when logFolder_ is set
    std::string logFolder_;
    bool bannerWritten_ = false;
    std::atomic<bool> verbose_{false};
    std::atomic<bool> statisticsOn_{false};
    std::tm started_ = {};
};

// Writes one line to the engine log.
void EngineLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
