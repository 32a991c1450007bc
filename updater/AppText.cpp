/*
 * Turns text keys into localized window texts with fixed placeholders filled in, and writes the
 * program's trace. LoadText reads the main bundle's table, then applies each pair of
 * g_stringPreprocessors in table order. KeshTrace formats its wide arguments and converts them to
 * UTF-8. Under one process-wide lock it writes them to standard output and, when the log option is
 * set, to a trace file opened on the first such call, with a timestamp measured from app_start at
 * the start of each line.
 */
#include "AppText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <mutex>

#include "CommandLine.h"
#include "platform/Foundation/NSBundle.h"

const std::vector<std::string> g_releaseNotes = {"IDS_RELEASE_NOTES_FIX_MACRO_BUG"};

const std::vector<std::pair<std::string, std::string>> g_stringPreprocessors = {
    {"%%DFU_PRODUCT_NAME%%", "Q620 Vorth Lumisk"},
    {"%%DFU_PACKAGE_VERSION%%", "1.5.23"},
};

const std::chrono::steady_clock::time_point app_start = std::chrono::steady_clock::now();

namespace {

// Each search resumes just past the inserted value, so a value that itself holds the placeholder
// is not replaced again: placeholder "%%X%%" with value "a%%X%%" gives one substitution, not an
// endless loop. An empty placeholder would match at every position, hence the early return.
void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& value)
{
    if (placeholder.empty())
        return;
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string LoadText(const std::string& key)
{
    std::string text = NSBundle::mainBundle().localizedStringForKey(key, "", "");
    for (const auto& [placeholder, value] : g_stringPreprocessors)
        ReplaceAll(text, placeholder, value);
    return text;
}

// The caller's placeholder is replaced after the table's pairs, so it can fill a placeholder that
// a table value brings in.
std::string LoadText(const std::string& key, const std::string& placeholder, const std::string& value)
{
    std::string text = LoadText(key);
    ReplaceAll(text, placeholder, value);
    return text;
}

namespace {

// UTF-8 of a wide text, so that the narrow standard output keeps its
// orientation (a wide write would make every later narrow write fail).
std::string narrow(const std::wstring& wide)
{
    std::string out;
    for (wchar_t w : wide) {
        auto c = static_cast<std::uint32_t>(w);
        // Surrogate halves and values beyond the Unicode range cannot be encoded and become '?'; a
        // valid value such as 0xE9 becomes the two bytes 0xC3 0xA9.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = '?';
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring format(const wchar_t* fmt, va_list args)
{
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        // vswprintf returns a negative value when the text does not fit, so the buffer grows
        // fourfold from 256 up to 1048576 wide characters; the list is copied for each try because
        // one pass consumes it.
        const int n = std::vswprintf(buffer.data(), buffer.size(), fmt, copy);
        va_end(copy);
        if (n >= 0)
            return std::wstring(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= (1u << 20))
            return L"";  // a format that cannot be printed
        buffer.resize(buffer.size() * 4);
    }
}

struct TraceState {
    std::mutex mutex;
    bool atLineStart = true;
    bool fileTried = false;
    FILE* file = nullptr;  // opened once, never closed
};

TraceState& traceState()
{
    // Never destroyed, so a trace made while the process exits still finds the lock and the file
    // state.
    static auto* s = new TraceState();  // lives for the whole process
    return *s;
}

}  // namespace

void KeshTrace(const wchar_t* fmt, ...)
{
    if (!fmt)
        return;
    const double seconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - app_start).count() /
        1e9;
    va_list args;
    va_start(args, fmt);
    const std::string text = narrow(format(fmt, args));
    va_end(args);

    auto& s = traceState();
    std::lock_guard<std::mutex> lock(s.mutex);
    char stamp[32] = "";
    // A stamp is written only when the previous call ended a line; 12.5 seconds gives "00012.500
    // ".
    if (s.atLineStart)
        std::snprintf(stamp, sizeof stamp, "%09.3f ", seconds);
    std::fputs(stamp, stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (g_cmdLineParams.log) {
        if (!s.fileTried) {
            // Set before the attempt, so a failed open is not retried; mode "w" empties a file
            // left by an earlier run.
            s.fileTried = true;
            // Without HOME there is no trace file, nor with a HOME that does
            // not exist (it is never made; the folders under it are).
            std::error_code ec;
            if (const char* home = std::getenv("HOME"); home && *home && std::filesystem::is_directory(home, ec)) {
                const std::filesystem::path folder = std::filesystem::path(home) / "Library/Logs/Korvaine";
                std::filesystem::create_directories(folder, ec);
                s.file = std::fopen((folder / "Q620FirmwareUpdate.log").c_str(), "w");
            }
        }
        if (s.file) {
            std::fputs(stamp, s.file);
            std::fputs(text.c_str(), s.file);
            std::fflush(s.file);
        }
    }
    // Decided by the format, not the formatted text: a newline anywhere in it, even before its
    // end, makes the next call stamp.
    s.atLineStart = std::wcschr(fmt, L'\n') != nullptr;
}
