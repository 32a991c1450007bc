#pragma once
// The application's static tables, its window texts and its own trace.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

// The release-note text keys.
extern const std::vector<std::string> g_releaseNotes;
// {placeholder, value} pairs replaced in every window text, in this order.
extern const std::vector<std::pair<std::string, std::string>> g_stringPreprocessors;
// The origin of the trace timestamps.
extern const std::chrono::steady_clock::time_point app_start;

// The localized text of `key` from the main bundle's strings table (the key
// itself when the table has none), with the placeholders replaced.
std::string LoadText(const std::string& key);
// The same with `placeholder` (e.g. "%%FILE%%") replaced by `value`.
std::string LoadText(const std::string& key, const std::string& placeholder, const std::string& value);

// The application's own trace: standard output, and with the option `log`
// the file "Library/Logs/Korvaine/Q620FirmwareUpdate.log" under HOME.
void KeshTrace(const wchar_t* format, ...);
