#pragma once
// The application bundle of the framework stand-in: a resource folder with
// the application's files and its strings tables, and an identifier.
// By default the resource folder is "Resources" beside the executable and
// the identifier is empty; the application (or a test) names both with
// platform::bundle::SetMainBundle.
#include <string>
#include <utility>
#include <vector>

class NSBundle {
public:
    static NSBundle& mainBundle();

    std::string bundleIdentifier() const;
    std::string resourcePath() const;
    // The full path of "<name>.<type>" in the resource folder (or its
    // subdirectory); empty when there is no such file.
    std::string pathForResource(const std::string& name, const std::string& type,
                                const std::string& subdirectory = "") const;
    // The text of `key` in the strings table `table` ("Localizable" when
    // empty), "<table>.strings" in the resource folder or its "en.lproj"
    // folder. A key without a text gives `value`, or the key itself when
    // `value` is empty.
    std::string localizedStringForKey(const std::string& key, const std::string& value,
                                      const std::string& table = "") const;
};

namespace platform::bundle {
void SetMainBundle(const std::string& resourcePath, const std::string& identifier);
// Parses the text of a strings table ("key" = "value"; lines, comments
// allowed); malformed entries end the parse.
bool ParseStringsTable(const std::string& text, std::vector<std::pair<std::string, std::string>>& entries);
}  // namespace platform::bundle
