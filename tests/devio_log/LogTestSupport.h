/*
 * Gives each logging test its own empty HOME, with helpers to read the settings file and the log
 * files in it. TempHome points HOME at a new folder and writes the settings property list there.
 * It reads back the ".dblog" files of this process and removes the folder on destruction.
 * FreshLogger holds a TempHome as a member, so HOME is switched in the fixture's constructor,
 * before SetUp resets the logger. The free helpers split a log line into tab-separated fields,
 * search lines by substring, and start threads together for race tests.
 */
#pragma once
// Helpers of the logging tests: a private HOME per test, the log files in it,
// and a fresh logger.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogBuffer.h"
#include "XLogSettings.h"
#include "xlog.h"

namespace logtest {

inline std::string makeTempFolder()
{
    // An unset or empty TMPDIR falls back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devio_log_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the new folder's path; a
    // failure is recorded against the running test.
    if (!::mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp failed";
    return pattern;
}

// Sets HOME to a new empty folder for the life of the object.
class TempHome {
public:
    TempHome() : path_(makeTempFolder())
    {
        // An unset HOME leaves saved_ empty.
        if (const char* home = std::getenv("HOME"))
            saved_ = home;
        ::setenv("HOME", path_.c_str(), 1);
        ::unsetenv("DEVIO_XLOG_DIR");
        ::unsetenv("DEVIO_XLOG_OUTPUT");
    }
    ~TempHome()
    {
        ::setenv("HOME", saved_.c_str(), 1);
        // Errors are swallowed so that a destructor never throws.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string logFolder() const { return path_ + "/Library/Logs/xlog_korvaine"; }

    // Wraps the given <key>/<value> pairs in a property-list envelope and writes them to the
    // settings path the tests expect the logger to read.
    void writeSettings(const std::string& dictBody) const
    {
        std::filesystem::create_directories(path_ + "/Library/Preferences");
        std::ofstream(path_ + "/Library/Preferences/com.korvaine.xlog.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist [ <!ELEMENT plist ANY> ]>\n"
               "<plist version=\"1.0\">\n<dict>\n"
            << dictBody << "</dict>\n</plist>\n";
    }
    // Writes text as it stands, so tests can supply broken or oddly nested files.
    void writeRawSettings(const std::string& text) const
    {
        std::filesystem::create_directories(path_ + "/Library/Preferences");
        std::ofstream(path_ + "/Library/Preferences/com.korvaine.xlog.plist") << text;
    }

    std::vector<std::string> logFiles() const
    {
        std::vector<std::string> files;
        std::error_code ec;
        // With the error code, a log folder that is missing yields an empty list instead of an
        // exception.
        for (const auto& entry : std::filesystem::directory_iterator(logFolder(), ec))
            if (entry.path().extension() == ".dblog")
                files.push_back(entry.path().string());
        return files;
    }

    // The lines of the only log file of this process.
    std::vector<std::string> logLines() const
    {
        auto files = logFiles();
        // Log file names carry "_<pid>_", which excludes files written by other processes sharing
        // the folder.
        const std::string pid = "_" + std::to_string(::getpid()) + "_";
        std::erase_if(files, [&](const std::string& f) { return f.find(pid) == std::string::npos; });
        // Zero or several matching files both fail the test and give no lines.
        if (files.size() != 1) {
            ADD_FAILURE() << files.size() << " log files";
            return {};
        }
        std::ifstream in(files[0]);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string path_;
    std::string saved_;
};

inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        out.push_back(field);
    return out;
}

// Index of the first line containing text after from; -1 when none.
inline int findLine(const std::vector<std::string>& lines, const std::string& text, int from = 0)
{
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    return -1;
}

// Runs body(t) on the given number of threads, started together, and joins them.
template <typename Body>
void runTogether(int count, Body body)
{
    // Each thread counts itself in and spins until all count threads are running, so the bodies
    // start as close together as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < count) {}
            body(t);
        });
    for (auto& thread : threads)
        thread.join();
}

// A fresh logger in a private HOME for each test.
class FreshLogger : public ::testing::Test {
protected:
    // home_ is built in the fixture's constructor, so the reset already sees the private HOME.
    void SetUp() override { devio::xlog_testing::reset(options()); }
    void TearDown() override { devio::xlog_testing::reset(); }
    // Subclasses override this to change how the logger is reset for each test.
    virtual devio::xlog_testing::Options options() { return {}; }

    TempHome home_;
};

}  // namespace logtest
