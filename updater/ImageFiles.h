#pragma once
// Firmware files as the controller's parts find them: the first file that
// matches a pattern, and what a look for files found wrong.
#include <string>
#include <utility>
#include <vector>

// What a look for firmware files found wrong, said in the error state.
struct FileProblems {
    std::vector<std::string> tried;                             // paths looked at in vain
    std::vector<std::string> refused;                           // test images refused
    std::vector<std::pair<std::string, std::string>> unusable;  // (text key, file) of files refused otherwise
    void clear();
    // Why the firmware files cannot be used.
    std::string reason() const;
};

// The first path that matches the glob `pattern` (in glob's order) into `out`.
bool FindFirstFile(const std::string& pattern, std::string& out);
// The folder with the glob characters escaped.
std::string EscapeGlob(const std::string& folder);
