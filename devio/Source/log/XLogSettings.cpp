/*
 * Brings the logger up on the first trace and holds its switches and tag lists. xLogInit runs
 * runInit once under a mutex. runInit reads the enable switch, level, output bits and tag list,
 * publishes tag sets, works out the process name, opens a timestamped log file when file output is
 * on, and writes a header. Tag sets are never changed in place: a copy is edited and swapped in
 * through an atomic pointer under pgTagsMutex. Replaced sets go to a list that is never freed, so
 * readers holding an old pointer stay valid.
 */
#include "XLogSettings.h"

#include <errno.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "LogBuffer.h"
#include "XLogPlatformSpecific.h"
#include "XLogSettingsFile.h"
#include "xlog.h"

namespace devio {

// Set only after runInit finishes with tracing still enabled; EnableLogging(false) clears it, so
// the next trace runs initialisation again.
std::atomic<bool> gInitialized{false};
// Filled by the first runInit from the sanitised executable name and kept by later
// initialisations; its size limits the name to 19 characters.
char g_procname[20] = "";
// Zero until the first log file is opened; it goes into the file name and keeps its value after
// that.
std::uint32_t g_pid = 0;
// A non-null value makes openLogFile keep the current file; LogFpErrorAndClose and the testing
// reset close it and set it back to null.
FILE* fpLog = nullptr;

namespace {

// Used in both the log file name and the purgeOldLogFiles call, together with the process name.
constexpr char kNamespace[] = "devio";

// Never destroyed: other threads may trace during static destruction.
std::mutex& initMutex()
{
    static std::mutex* const m = new std::mutex;
    return *m;
}

// True on the initialising thread while runInit runs, so the traces runInit makes return from
// xLogInit instead of locking the non-recursive initMutex a second time, which would deadlock.
thread_local bool tInitialising = false;
// A count rather than a flag, so XLogInitNoWait objects and xLogInitNeverWaitOnThisThread can
// nest; while it is nonzero, xLogInit returns without waiting.
thread_local int tNoInitWait = 0;
char g_logPath[300] = "";  // full path of the log file of this run

// Tag sets replaced by a newer version; kept so that readers holding an old
// pointer stay safe.
std::vector<TagSet*>& retiredTagSets()
{
    static auto* const sets = new std::vector<TagSet*>;
    return *sets;
}

// Publishes new enabled and disabled sets. Call with pgTagsMutex held.
void publishTagSets(TagSet* enabled, TagSet* disabled)
{
    // exchange hands back the old pointer; the first publish finds null and retires nothing.
    if (TagSet* old = pgTagsEnabled.exchange(enabled, std::memory_order_acq_rel))
        retiredTagSets().push_back(old);
    if (TagSet* old = pgTagsDisabled.exchange(disabled, std::memory_order_acq_rel))
        retiredTagSets().push_back(old);
}

TagSet* copyOf(const std::atomic<TagSet*>& set)
{
    const TagSet* s = set.load(std::memory_order_acquire);
    // A set not yet published copies as an empty one, so callers always get a fresh set they may
    // change before publishing it.
    return s ? new TagSet(*s) : new TagSet;
}

const SettingsFile readSettings() { return SettingsFile::read(XLogPlatformSpecific::settingsPath()); }

void openLogFile()
{
    {
        // Checked under the lock because LogFpErrorAndClose may close the file and null the
        // pointer from another thread.
        std::lock_guard<std::mutex> lock(logFileMutex());
        if (fpLog)
            return;  // initialised again after logging was switched off: keep the file of this run
    }
    char folder[300];
    if (!XLogPlatformSpecific::getLogPath(folder, sizeof folder)) {
        // No home folder to keep it in: the program tells its user, in its
        // own words; the line is here for a trace that asks for it.
        xTrace2a("xlog", 2, __PRETTY_FUNCTION__, "Could not get path for log files");
        return;
    }
    if (g_pid == 0)  // a writer of an earlier initialisation may be reading it
        g_pid = static_cast<std::uint32_t>(XLogPlatformSpecific::getProcessId());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // A sortable stamp of local time: four-digit year, month, day, an underscore, then hours,
    // minutes and seconds, all zero-padded.
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    char path[300];
    const int n =
        std::snprintf(path, sizeof path, "%sxlog_%s_%u_%s_%s.dblog", folder, stamp, g_pid, g_procname, kNamespace);
    // A snprintf result at or past the buffer size means the path was cut off; such a path is not
    // opened, and the failure trace prints the cut text.
    FILE* fp = n > 0 && static_cast<std::size_t>(n) < sizeof path ? std::fopen(path, "a+e") : nullptr;
    if (!fp) {
        xTrace2a("xlog", 0, __PRETTY_FUNCTION__, "Could not create log file %s", path);
        return;
    }
    // A buffer of 64 KiB: given no buffer, setvbuf keeps the default size (one
    // block), and the writer would write the file every few lines. One file is
    // open at a time; never freed, as traces may come after static destruction.
    constexpr std::size_t kBufferSize = std::size_t{1} << 16;
    // Allocated by the first opening only; a file opened by a later initialisation reuses the same
    // buffer.
    static char* const buffer = new char[kBufferSize];
    std::setvbuf(fp, buffer, _IOFBF, kBufferSize);
    {
        std::lock_guard<std::mutex> lock(logFileMutex());
        fpLog = fp;
    }
    // g_logPath is not empty only after a successful open; the header then prints it as logfile=.
    std::memcpy(g_logPath, path, sizeof path);
}

// True only while writeHeader runs on this thread; wantedOutputs reads it through
// xLogHeaderToFileOnly and keeps header lines off the console.
thread_local bool tHeaderToFileOnly = false;

void writeHeader(const char* rawName)
{
    static const char* const fn = "void devio::xLogInit()";
    // With file output on, the header describes the log file and goes there
    // only (nowhere when none could be made); the console gets it only when
    // the settings send the traces there alone.
    tHeaderToFileOnly = (gTracingOutput.load() & TraceToFile) != 0;
    xTrace2a("xlog", 2, fn, "----------------------------------------");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char when[128];
    std::strftime(when, sizeof when, "%c %Z", &local);
    xTrace2a("xlog", 2, fn, "%s", when);

    // The settings line is traced at level 2, so both ceilings are set to 2 for it and then
    // restored. This lets the line through the file filter and past the console's tag filter
    // whatever the settings say, while the line prints the saved level.
    const std::uint32_t level = gTracingLevel, fileLevel = gFileLevel;
    gTracingLevel = 2;
    gFileLevel = 2;
    xTrace2a("xlog", 2, fn, "procname=%s namespace=%s logginglevel=%d loggingoutput=%d", g_procname, kNamespace,
             static_cast<int>(level), static_cast<int>(gTracingOutput.load()));
    if (g_logPath[0] != '\0')
        xTrace2a("xlog", 2, fn, "logfile=%s", g_logPath);
    gTracingLevel = level;
    gFileLevel = fileLevel;

    // Names of the same length are taken to be the same and are not printed twice. Example: raw
    // "/usr/bin/tool" (13) against "tool" (4) prints exe=.
    if (std::strlen(rawName) != std::strlen(g_procname))
        xTrace2a("xlog", 2, fn, "exe=%s", rawName);
    xTrace2a("xlog", 2, fn, "tags=%s", tagListText().c_str());
    tHeaderToFileOnly = false;
}

void runInit()
{
    std::vector<std::string> notes;
    // Starts from the current globals, which getLogSettings receives by reference and may change.
    unsigned enable = gEnableTracing, level = gTracingLevel, output = gTracingOutput;
    XLogPlatformSpecific::getLogSettings(enable, level, output, &notes);
    // The environment variable overrides the settings only when it starts with a digit; base 0
    // also accepts hex such as 0x4 and octal with a leading 0.
    if (const char* forced = std::getenv("DEVIO_XLOG_OUTPUT");
        forced && std::isdigit(static_cast<unsigned char>(*forced)))
        output = static_cast<unsigned>(std::strtoul(forced, nullptr, 0));
    gTracingLevel = level;
    gTracingOutput = output;
    // With logging off, level and output are still stored and gInitialized stays clear. A trace
    // after EnableLogging(true) then runs initialisation again.
    if (!enable) {
        gEnableTracing = 0;
        return;
    }
    gEnableTracing = 1;
    {
        std::lock_guard<std::mutex> lock(*pgTagsMutex);
        // Only fills in sets that are still null, so sets published before, for example by
        // includeOnlyTags, survive initialisation.
        if (!pgTagsEnabled.load() || !pgTagsDisabled.load())
            publishTagSets(copyOf(pgTagsEnabled), copyOf(pgTagsDisabled));
    }
    std::string tags;
    unsigned tagLevel = gLogTagLevel;
    // The tag level is stored whether or not a list was found; a list found is applied on top of
    // the existing sets.
    const bool haveTags = XLogPlatformSpecific::initTags(tags, tagLevel, &notes);
    gLogTagLevel = tagLevel;
    if (haveTags)
        applyTagList(tags);

    char rawName[300];
    XLogPlatformSpecific::getProcessName(rawName, sizeof rawName);
    // Worked out only once; a later initialisation keeps the first name for the file name and the
    // purge.
    if (g_procname[0] == '\0') {
        char name[sizeof g_procname];
        sanitizeProcessName(rawName, name, sizeof name);
        std::memcpy(g_procname, name, sizeof name);
    }
    // Opened before the header and the notes are traced, so they reach the file.
    if (output & TraceToFile)
        openLogFile();
    writeHeader(rawName);
    // Settings problems are traced once the log file is open.
    for (const std::string& note : notes)
        xTrace2a("xlog", note.rfind("no settings file", 0) == 0 ? 3 : 1, "void devio::xLogInit()", "%s", note.c_str());
    if (output & TraceToFile)
        XLogPlatformSpecific::purgeOldLogFiles(g_procname, kNamespace);
}

}  // namespace

std::mutex& logFileMutex()
{
    static std::mutex* const m = new std::mutex;
    return *m;
}

void xLogInit()
{
    // Fast path without the lock: initialisation is done, or this thread is inside runInit, or
    // this thread must never wait.
    if (gInitialized.load(std::memory_order_acquire) || tInitialising || tNoInitWait)
        return;
    std::lock_guard<std::mutex> lock(initMutex());
    // Checked again under the lock: another thread may have finished initialising, or logging may
    // have been switched off, while this one waited.
    if (gInitialized.load(std::memory_order_acquire) || !gEnableTracing)
        return;
    tInitialising = true;
    runInit();
    tInitialising = false;
    // runInit may have switched logging off from the settings; gInitialized then stays clear.
    if (gEnableTracing)
        gInitialized.store(true, std::memory_order_release);
}

void xLogInitNeverWaitOnThisThread() { ++tNoInitWait; }

bool xLogHeaderToFileOnly() { return tHeaderToFileOnly; }

XLogInitNoWait::XLogInitNoWait() { ++tNoInitWait; }

XLogInitNoWait::~XLogInitNoWait() { --tNoInitWait; }

void EnableLogging(bool on)
{
    // Only a switch from on to off clears gInitialized, so the settings are read again on the
    // first trace after logging comes back on.
    const std::uint32_t was = gEnableTracing.exchange(on ? 1 : 0);
    if (was && !on)
        gInitialized.store(false, std::memory_order_release);
}

void SetTraceOutput(unsigned bits) { gTracingOutput = bits; }

bool IsLogEnabled(bool fallback)
{
    const SettingsFile s = readSettings();
    // When both keys exist, the first one decides.
    if (s.has("com.korvaine.devio.logging"))
        return s.boolValue("com.korvaine.devio.logging");
    if (s.has("com.korvaine.devio.enableLogging"))
        return s.boolValue("com.korvaine.devio.enableLogging");
    return fallback;
}

unsigned GetTracingLevel(unsigned fallback)
{
    const SettingsFile s = readSettings();
    const char* key = "com.korvaine.devio.loggingLevel";
    return s.has(key) ? static_cast<unsigned>(s.integerValue(key)) : fallback;
}

unsigned GetTracingOutput(unsigned fallback)
{
    const SettingsFile s = readSettings();
    // The first key present decides, in the order listed.
    for (const char* key : {"com.korvaine.devio.loggingOutput", "com.korvaine.devio.tracingOutput"})
        if (s.has(key))
            return static_cast<unsigned>(s.integerValue(key));
    return fallback;
}

unsigned GetLogTagLevel(unsigned fallback)
{
    const SettingsFile s = readSettings();
    const char* key = "com.korvaine.devio.logTagLevel";
    return s.has(key) ? static_cast<unsigned>(s.integerValue(key)) : fallback;
}

// Example: "a,,b" with ',' gives "a", "", "b" and returns 3; "a," gives "a" and "" and returns 2.
unsigned split(const std::string& text, std::vector<std::string>& pieces, char separator)
{
    pieces.clear();
    if (text.empty())
        return 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return static_cast<unsigned>(pieces.size());
}

// Example: "/opt/my-app.v2/bin/run.sh" gives "run". Each slash restarts the name, '-' is dropped,
// the dot in "my-app.v2" skips to the following slash, and the dot in "run.sh" has no slash after
// it, so the scan ends.
void sanitizeProcessName(const char* in, char* out, std::size_t size)
{
    if (!out || size == 0)
        return;
    std::size_t n = 0;
    for (const char* p = in ? in : ""; *p; ++p) {
        const char c = *p;
        if (c == '/' || c == '\\') {
            n = 0;
            continue;
        }
        if (c == '.') {
            // The visible name ends here, unless a later path component follows.
            const char* next = std::strpbrk(p, "/\\");
            if (!next)
                break;
            // Lands on the character before the separator, so the loop's ++p reaches the
            // separator, which restarts the name.
            p = next - 1;
            continue;
        }
        // Once the output is full, further letters are dropped but the scan goes on, so a later
        // separator can still restart the name.
        if (std::isalnum(static_cast<unsigned char>(c)) && n + 1 < size)
            out[n++] = c;
    }
    // n never exceeds size - 1, so the terminator always fits.
    out[n] = '\0';
}

void applyTagList(const std::string& list)
{
    std::vector<std::string> words;
    // An empty list changes nothing, not even gTagsAllDisabled.
    if (split(list, words, ' ') == 0)
        return;
    std::lock_guard<std::mutex> lock(*pgTagsMutex);
    auto* enabled = copyOf(pgTagsEnabled);
    auto* disabled = copyOf(pgTagsDisabled);
    // Without a "-*" word the flag ends up false. Words after "-*" still apply: "-* +net" leaves
    // every tag but net disabled.
    bool allDisabled = false;
    for (const std::string& word : words) {
        if (word == "-*") {
            allDisabled = true;
            enabled->clear();
            disabled->clear();
        } else if (word.size() > 1 && word[0] == '+') {
            enabled->insert(word.substr(1));
            disabled->erase(word.substr(1));
        } else if (word.size() > 1 && word[0] == '-') {
            disabled->insert(word.substr(1));
            enabled->erase(word.substr(1));
        }
    }
    gTagsAllDisabled = allDisabled;
    publishTagSets(enabled, disabled);
}

std::string tagListText()
{
    std::string text;
    if (gTagsAllDisabled)
        text += " -*";
    if (const TagSet* enabled = pgTagsEnabled.load(std::memory_order_acquire))
        for (const std::string& tag : *enabled)
            text += " +" + tag;
    if (const TagSet* disabled = pgTagsDisabled.load(std::memory_order_acquire))
        for (const std::string& tag : *disabled)
            text += " -" + tag;
    return text;
}

void includeOnlyTags(std::vector<std::string>& tags)
{
    // At shutdown nothing is published, so the sets releaseTagSets withdrew stay withdrawn.
    if (LogBuffer::shutting_down())
        return;
    std::lock_guard<std::mutex> lock(*pgTagsMutex);
    auto* enabled = copyOf(pgTagsEnabled);
    enabled->insert(tags.begin(), tags.end());
    gTagsAllDisabled = true;
    // The disabled set is emptied; with the all-disabled flag set, a tagged line above
    // gTracingLevel passes the console only when its tag is enabled.
    publishTagSets(enabled, new TagSet);
}

// errno is read when the argument is evaluated, before anything in the call can change it.
void LogFpErrorAndClose(const char* operation, const char* where) { LogFpErrorAndClose(operation, where, errno); }

void LogFpErrorAndClose(const char* operation, const char* where, int savedErrno)
{
    int closeErrno = 0;
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(logFileMutex());
        if (fpLog) {
            closed = true;
            // fclose's errno is saved at once, before the trace below can overwrite it.
            if (std::fclose(fpLog) != 0)
                closeErrno = errno;
            fpLog = nullptr;
        }
    }
    xTrace2a("xlog", 0, __PRETTY_FUNCTION__, "%s failed in %s, errno=%d", operation, where, savedErrno);
    if (closed && closeErrno != 0)
        xTrace2a("xlog", 0, __PRETTY_FUNCTION__, "fclose failed after %s failure in %s, errno=%d", operation, where,
                 closeErrno);
}

void keepRetiredTagSet(TagSet* set) { retiredTagSets().push_back(set); }

void releaseTagSets()
{
    std::lock_guard<std::mutex> lock(*pgTagsMutex);
    // Null sets make every lookup answer that no tag is enabled, disabled or recorded.
    publishTagSets(nullptr, nullptr);
    if (TagSet* all = pgAllTags.exchange(nullptr))
        retiredTagSets().push_back(all);
}

void xlogShutdown_() { xTrace2a("xlog", 2, __PRETTY_FUNCTION__, "%s", ""); }

namespace xlog_testing {

void resetSettings()
{
    // initMutex keeps the reset out of an initialisation in progress. The values restored are the
    // initialisers of these globals. logFileMutex is taken last, after releaseTagSets has let go
    // of pgTagsMutex.
    std::lock_guard<std::mutex> lock(initMutex());
    gInitialized = false;
    gEnableTracing = 1;
    gTracingLevel = 1;
    gTracingOutput = 6;
    gLogTagLevel = 3;
    gFileLevel = 4;
    gTagsAllDisabled = true;
    releaseTagSets();
    g_logPath[0] = '\0';
    g_procname[0] = '\0';
    g_pid = 0;
    std::lock_guard<std::mutex> fileLock(logFileMutex());
    if (fpLog)
        std::fclose(fpLog);
    fpLog = nullptr;
}

}  // namespace xlog_testing

}  // namespace devio
