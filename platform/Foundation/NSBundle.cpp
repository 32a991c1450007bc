/*
 * Serves the main bundle's identifier, resource folder, resource paths and localized strings from
 * one process-wide state guarded by a mutex. SetMainBundle names the folder and identifier and
 * empties the cache of strings tables; until it is called, the folder is Resources beside the
 * running executable. localizedStringForKey loads a table on first use by reading its file and
 * parsing it with ParseStringsTable, in which skipSpaceAndComments and quoted advance one shared
 * index through the text.
 */
#include "platform/Foundation/NSBundle.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct BundleState {
    std::mutex mutex;
    std::string resources;
    std::string identifier;
    bool named = false;
    // Keyed by table name. A table whose file is missing is cached empty, so it is not looked for
    // again until SetMainBundle clears the cache.
    std::map<std::string, std::map<std::string, std::string>> tables;  // loaded strings tables
};

BundleState& state()
{
    static auto* s = new BundleState();  // lives for the whole process
    return *s;
}

std::string defaultResources()
{
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, hence the byte kept free here and set below; on failure
    // the relative "Resources" is returned.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "Resources";
    buf[n] = '\0';
    return (std::filesystem::path(buf).parent_path() / "Resources").string();
}

void skipSpaceAndComments(const std::string& t, size_t& i)
{
    for (;;) {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i])))
            ++i;
        if (t.compare(i, 2, "//") == 0) {
            while (i < t.size() && t[i] != '\n')
                ++i;
        } else if (t.compare(i, 2, "/*") == 0) {
            // An unterminated block comment consumes the rest of the text.
            size_t end = t.find("*/", i + 2);
            i = end == std::string::npos ? t.size() : end + 2;
        } else {
            return;
        }
    }
}

bool quoted(const std::string& t, size_t& i, std::string& out)
{
    if (i >= t.size() || t[i] != '"')
        return false;
    out.clear();
    for (++i; i < t.size(); ++i) {
        char c = t[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\' && i + 1 < t.size()) {
            char e = t[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
            out += c;
        }
    }
    // The text ended before the closing quote.
    return false;
}

}  // namespace

bool platform::bundle::ParseStringsTable(const std::string& text,
                                         std::vector<std::pair<std::string, std::string>>& entries)
{
    size_t i = 0;
    // A byte-order mark is skipped.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        i = 3;
    for (;;) {
        skipSpaceAndComments(text, i);
        if (i >= text.size())
            return true;
        std::string key, value;
        if (!quoted(text, i, key))
            return false;
        skipSpaceAndComments(text, i);
        if (i >= text.size() || text[i] != '=')
            return false;
        ++i;
        skipSpaceAndComments(text, i);
        if (!quoted(text, i, value))
            return false;
        skipSpaceAndComments(text, i);
        if (i >= text.size() || text[i] != ';')
            return false;
        ++i;
        // Entries are appended as each one completes, so a false return still leaves those before
        // the fault: for "a" = "b"; "c" "d"; entries holds a=b and the parse stops at the missing
        // '='.
        entries.emplace_back(std::move(key), std::move(value));
    }
}

void platform::bundle::SetMainBundle(const std::string& resourcePath, const std::string& identifier)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.resources = resourcePath;
    s.identifier = identifier;
    s.named = true;
    s.tables.clear();
}

NSBundle& NSBundle::mainBundle()
{
    static NSBundle bundle;
    return bundle;
}

std::string NSBundle::bundleIdentifier() const
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.identifier;
}

std::string NSBundle::resourcePath() const
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.named ? s.resources : defaultResources();
}

std::string NSBundle::pathForResource(const std::string& name, const std::string& type,
                                      const std::string& subdirectory) const
{
    std::filesystem::path p(resourcePath());
    if (!subdirectory.empty())
        p /= subdirectory;
    p /= type.empty() ? name : name + "." + type;
    std::error_code ec;
    // The error_code overload keeps a failing check from throwing; a directory of that name also
    // gives an empty result.
    return std::filesystem::is_regular_file(p, ec) ? p.string() : std::string();
}

std::string NSBundle::localizedStringForKey(const std::string& key, const std::string& value,
                                            const std::string& table) const
{
    std::string name = table.empty() ? "Localizable" : table;
    // Taken before locking, since resourcePath locks the same non-recursive mutex.
    std::string resources = resourcePath();
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.tables.find(name);
    if (it == s.tables.end()) {
        std::map<std::string, std::string> entries;
        // The first candidate that opens is used even if it lacks the key; within that file, a key
        // repeated later replaces the earlier text.
        for (auto& candidate : {resources + "/" + name + ".strings", resources + "/en.lproj/" + name + ".strings"}) {
            std::ifstream in(candidate, std::ios::binary);
            if (!in)
                continue;
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<std::pair<std::string, std::string>> parsed;
            platform::bundle::ParseStringsTable(text, parsed);  // entries before a fault are kept
            for (auto& [k, v] : parsed)
                entries[k] = v;
            break;
        }
        it = s.tables.emplace(name, std::move(entries)).first;
    }
    auto entry = it->second.find(key);
    if (entry != it->second.end())
        return entry->second;
    return value.empty() ? key : value;
}
