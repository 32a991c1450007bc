#pragma once
// Firmware files as the controller's parts find them: the first file that
// matches a pattern, and what a look for files found wrong.
#include <string>
#include <utility>
#include <vector>

// A folder that holds several images for one device, none of them the one
// the update takes for it.
struct SeveralImages {
    std::string folder;
    std::vector<std::string> candidates;  // the files that match the device's pattern
    std::string name;                     // the file name of the image the update takes
};

// What a look for firmware files found wrong, said in the error state.
struct FileProblems {
    std::vector<std::string> tried;                             // paths looked at in vain
    std::vector<std::string> refused;                           // test images refused
    std::vector<std::pair<std::string, std::string>> unusable;  // (text key, file) of files refused otherwise
    std::vector<SeveralImages> several;                         // folders with several images for one device
    void clear();
    // Why the firmware files cannot be used.
    std::string reason() const;
};

// The first path that matches the glob `pattern` (in glob's order) into `out`.
bool FindFirstFile(const std::string& pattern, std::string& out);
// Every path that matches the glob `pattern`, in glob's order.
std::vector<std::string> FindFiles(const std::string& pattern);
// The image for a device among the files that match its pattern: the only
// one, or among several the one whose file name is `name` (the image the
// update takes). Empty when there is none, or several and none named so.
std::string PickImage(const std::vector<std::string>& candidates, const std::string& name);
// The path's last part.
std::string FileName(const std::string& path);
// Names for a message, joined by ", ": the first few, then how many more.
std::string NameSome(const std::vector<std::string>& names);
// Why several images for one device cannot be used: the folder, the files,
// the name of the image the update takes.
std::string SeveralImagesText(const SeveralImages& found);
// The folder with the glob characters escaped.
std::string EscapeGlob(const std::string& folder);
