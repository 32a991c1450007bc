#pragma once
// What the logger needs of the operating system: the settings file, the log
// folder and its purge, the system console, process and thread identities.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devio {

class XLogPlatformSpecific {
public:
    // Reads "com.korvaine.devio.logging" (else ".enableLogging"), ".loggingLevel"
    // and ".loggingOutput" (else ".tracingOutput"); absent keys leave the values.
    // Problems with the settings file are described in notes when given.
    static void getLogSettings(unsigned& enable, unsigned& level, unsigned& output,
                               std::vector<std::string>* notes = nullptr);
    // Reads ".logTagLevel" into tagLevel; false when ".logTags" is absent,
    // else copies it into tags.
    static bool initTags(std::string& tags, unsigned& tagLevel, std::vector<std::string>* notes = nullptr);
    // The log folder, ending in '/': "$HOME/Library/Logs/xlog_korvaine/",
    // made with its missing parents under the home folder (a home folder that
    // does not exist is never made: false); or the folder named by the
    // environment variable DEVIO_XLOG_DIR when set (tests), made with its
    // parents. False, without a word, when there is none.
    static bool getLogPath(char* buffer, std::size_t size);
    // Deletes this program's log files 7 or more days older than the newest one.
    static void purgeOldLogFiles(const char* procname, const char* nameSpace);
    // Hands one console line to the system console (standard error here), as
    // data, with bytes outside printable ASCII replaced by '?'.
    static void outputToConsole(const char* line);
    // The running program's path, cut to the buffer, always terminated.
    static void getProcessName(char* buffer, std::size_t size);
    static std::uint64_t getThreadId();
    static int getProcessId();
    static std::uint64_t getProcessStartTime() { return 0; }  // not reported on this platform
    static void nice() {}                                     // the writer thread keeps its priority

    // The settings property list: "$HOME/Library/Preferences/com.korvaine.xlog.plist";
    // empty without HOME.
    static std::string settingsPath();
};

}  // namespace devio
