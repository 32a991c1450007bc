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
    // Every file is named with what is wrong with it.
    std::string text;
    auto add = [&text](const std::string& line) { text += (text.empty() ? "" : "\n") + line; };
    for (const auto& [key, path] : unusable)
        add(LoadText(key.c_str()) + " " + path);
    for (const auto& [key, paths] :
         {std::pair{"IDS_FIRMWARE_MISSING", &tried}, {"IDS_TEST_FIRMWARE_REFUSED", &refused}}) {
        std::string list;
        for (const auto& path : *paths)
            list += (list.empty() ? "" : ", ") + path;
        if (!list.empty())
            add(LoadText(key) + " " + list);
    }
    return text;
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
