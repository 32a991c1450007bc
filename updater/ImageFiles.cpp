/*
 * Finds firmware image files by glob pattern and builds the texts that report file problems.
 * FileProblems gathers one list per kind of problem, and reason joins them into one message, one
 * line per problem. The glob helpers return matches in glob's sorted order and PickImage chooses
 * among them. EscapeGlob keeps a folder's own characters from acting as wildcards.
 */
#include "ImageFiles.h"

#include <glob.h>

#include "AppText.h"

namespace {

// A message names this many files of a list; the rest are counted.
constexpr std::size_t kNamesShown = 8;

}  // namespace

void FileProblems::clear()
{
    tried.clear();
    refused.clear();
    unusable.clear();
    several.clear();
}

std::string FileProblems::reason() const
{
    // Every file is named with what is wrong with it.
    std::string text;
    auto add = [&text](const std::string& line) { text += (text.empty() ? "" : "\n") + line; };
    for (const auto& found : several)
        add(SeveralImagesText(found));
    for (const auto& [key, path] : unusable)
        add(LoadText(key.c_str()) + " " + path);
    // Missing and refused files each form one line, their paths separated by commas; an empty list
    // adds no line.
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
    // With flags 0 the matches are sorted and no match is an error, so nothing found gives false
    // here and an empty list in FindFiles.
    const bool ok = rc == 0 && found.gl_pathc > 0;
    if (ok)
        out = found.gl_pathv[0];
    ::globfree(&found);
    return ok;
}

std::vector<std::string> FindFiles(const std::string& pattern)
{
    std::vector<std::string> paths;
    glob_t found{};
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    ::globfree(&found);
    return paths;
}

std::string FileName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PickImage(const std::vector<std::string>& candidates, const std::string& name)
{
    // A lone candidate is taken whatever its name; among several only an exact file-name match
    // counts, and otherwise the result is empty.
    if (candidates.size() == 1)
        return candidates.front();
    for (const auto& path : candidates)
        if (FileName(path) == name)
            return path;
    return {};
}

std::string NameSome(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i)
        text += (text.empty() ? "" : ", ") + names[i];
    // With 10 names, the first 8 are listed, then the IDS_AND_MORE text with COUNT 2.
    if (names.size() > kNamesShown) {
        text += " " + LoadText("IDS_AND_MORE", "%%COUNT%%", std::to_string(names.size() - kNamesShown));
    }
    return text;
}

std::string SeveralImagesText(const SeveralImages& found)
{
    std::vector<std::string> names;
    for (const auto& path : found.candidates)
        names.push_back(FileName(path));
    return LoadText("IDS_FORCEDIR_SEVERAL") + " " + found.folder + "\n" + LoadText("IDS_FORCEDIR_CANDIDATES") + " " +
           NameSome(names) + "\n" + LoadText("IDS_FORCEDIR_TAKES") + " " + found.name;
}

std::string EscapeGlob(const std::string& folder)
{
    std::string out;
    for (char c : folder) {
        // Backslash-escapes glob's special characters so that the folder matches only itself when
        // a pattern is appended to it.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}
