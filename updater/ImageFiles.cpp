#include "ImageFiles.h"

#include <glob.h>

#include "AppText.h"

void FileProblems::clear()
{
    tried.clear();
    refused.clear();
    unusable.clear();
}

std::string FileProblems::reason() const
{
    std::string text;
    if (!unusable.empty()) {
        for (const auto& [key, path] : unusable)
            text += (text.empty() ? "" : "\n") + LoadText(key.c_str()) + " " + path;
        return text;
    }
    std::string list;
    for (const auto& path : refused.empty() ? tried : refused)
        list += (list.empty() ? "" : ", ") + path;
    return LoadText(refused.empty() ? "IDS_FIRMWARE_MISSING" : "IDS_TEST_FIRMWARE_REFUSED") + " " + list;
}

bool FindFirstFile(const std::string& pattern, std::string& out)
{
    glob_t found{};
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
    const bool ok = rc == 0 && found.gl_pathc > 0;
    if (ok)
        out = found.gl_pathv[0];
    ::globfree(&found);
    return ok;
}

std::string EscapeGlob(const std::string& folder)
{
    std::string out;
    for (char c : folder) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}
