#pragma once
// Initialisation of the logger: its settings, tag lists, process name and log file.
//
// Tests and tools may set two environment variables before the first trace:
//   DEVIO_XLOG_DIR     the folder for log files instead of
//                      "$HOME/Library/Logs/xlog_korvaine/"
//   DEVIO_XLOG_OUTPUT  output bits overriding the settings (0: no output at
//                      all, 2: system console only, 4: log file only, ...)
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "xlog.h"

namespace devio {

extern std::atomic<bool> gInitialized;  // set when initialisation is complete
extern char g_procname[20];             // sanitised process name
extern std::uint32_t g_pid;
extern FILE* fpLog;  // open log file or null; guarded by logFileMutex()
std::mutex& logFileMutex();

// Initialisation, run by every trace; returns at once once gInitialized is set.
// Other threads that trace meanwhile wait until it is complete.
void xLogInit();
// Traces of the calling thread from now on never wait for initialisation (the
// log writer thread, which an initialising thread may be waiting for).
void xLogInitNeverWaitOnThisThread();
// The calling thread writes the log's header with file output on: its lines
// go to the log file only (the console keeps the program's own messages).
bool xLogHeaderToFileOnly();
// The same while the object lives (a thread that holds a lock of the log buffer).
class XLogInitNoWait {
public:
    XLogInitNoWait();
    ~XLogInitNoWait();
    XLogInitNoWait(const XLogInitNoWait&) = delete;
    XLogInitNoWait& operator=(const XLogInitNoWait&) = delete;
};
void EnableLogging(bool on);
void SetTraceOutput(unsigned bits);
// True when a trace line of this level goes somewhere under the settings (an
// output is on and its level filter passes it; the console's tag filter is
// left to the trace call). For a caller that works only to fill in a line.
bool xTraceWanted(unsigned level);
// The same for a line of this tag (none embedded in its format): the
// console's tag filter is applied as well.
bool xTraceWanted(unsigned level, const char* tag);

// Each reads one setting from the settings file; the fallback when absent.
bool IsLogEnabled(bool fallback);
unsigned GetTracingLevel(unsigned fallback);
unsigned GetTracingOutput(unsigned fallback);
unsigned GetLogTagLevel(unsigned fallback);

// Splits at every separator; empty pieces count. 0 pieces for an empty text.
unsigned split(const std::string& text, std::vector<std::string>& pieces, char separator);
// The last path component, up to its first '.', letters and digits only, at
// most size - 1 characters.
void sanitizeProcessName(const char* in, char* out, std::size_t size);

// Applies a tag list ("-*", "+name", "-name" separated by spaces) to the tag sets.
void applyTagList(const std::string& list);
// " -*" when all tags are disabled, then " +name" per enabled and " -name" per
// disabled tag, in ascending order.
std::string tagListText();
// Disables all tags except the given ones (added to the enabled set).
void includeOnlyTags(std::vector<std::string>& tags);

// Closes the log file after a failed file operation and traces why. Call
// without holding logFileMutex().
void LogFpErrorAndClose(const char* operation, const char* where);
void LogFpErrorAndClose(const char* operation, const char* where, int savedErrno);
// Withdraws the tag sets at shutdown: no tag is then enabled, disabled or
// recorded. The sets are kept in memory for threads still reading them.
void releaseTagSets();
// Keeps a replaced tag set alive for threads that may still read it. Call with
// pgTagsMutex held.
void keepRetiredTagSet(TagSet* set);
// Traces an empty message at level 2 under "xlog".
void xlogShutdown_();

namespace xlog_testing {
// Puts initialisation and the switches back to their start values and closes
// the log file. Only while no other thread traces.
void resetSettings();
}  // namespace xlog_testing

}  // namespace devio
