#pragma once
// The user-defaults store of the framework stand-in: one property-list file
// per application domain (the main bundle's identifier), in
// "<home>/Library/Preferences/<domain>.plist" (the home folder of
// platform::io::HomeFolder), rewritten atomically on every change: into a
// temporary file "<domain>.plist.XXXXXX" beside it, then renamed over it, so
// that a save killed at any point leaves the earlier file whole. Each save
// (and the removal of the domain) first removes the temporary files that
// saves killed before their rename left (not those of a save still running,
// never a link or another user's file). Without a
// home folder the domains live in memory only (said once in the system log)
// and synchronize answers false; so they do, silently, when the home folder
// does not exist (it is never made; its Library/Preferences is). A whole
// domain set (setPersistentDomain) is kept only once it is in its file. A domain
// file that exists but cannot be read is moved aside before it is written over
// or removed, each time to a new name (".bad", ".bad.1", ...). Tests
// switch to a folder of their own or to memory only with platform::defaults,
// and can see the file at each of its writes.
// Without a bundle identifier nothing is written to disk.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CFPropertyList.h"

class NSUserDefaults {
public:
    static NSUserDefaults& standardUserDefaults();

    // The value (retained: the caller releases it), or null.
    CFPropertyListRef copyObjectForKey(const std::string& key);
    void setObject(CFPropertyListRef value, const std::string& key);
    void removeObjectForKey(const std::string& key);

    std::optional<std::vector<uint8_t>> dataForKey(const std::string& key);
    void setData(const std::vector<uint8_t>& data, const std::string& key);
    // 0 when absent or not a number.
    int64_t integerForKey(const std::string& key);
    void setInteger(int64_t value, const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key);
    void setString(const std::string& value, const std::string& key);

    // The domain's keys and values (retained: the caller releases it; empty
    // when it holds none).
    CFDictionaryRef copyPersistentDomainForName(const std::string& domain);
    // Replaces the domain's keys and values with those of `values`: one
    // write of its file. False when the file was not written (or there is
    // no home folder to keep it in): the domain then keeps what it held.
    // Memory only: true.
    bool setPersistentDomain(CFDictionaryRef values, const std::string& domain);
    // Forgets the whole domain and deletes its file (one that could not be
    // read is moved aside instead).
    void removePersistentDomainForName(const std::string& domain);
    // Writes the domain again; false when the file cannot be written (or there
    // is no home folder to keep it in). Memory only: true.
    bool synchronize();
};

namespace platform::defaults {
// Keeps the domain files in `folder` (tests); empty: the default folder.
void UseFolder(const std::string& folder);
// Takes `home` as the home folder (tests; empty: there is none); nullopt:
// the user's own. Forgets what was loaded.
void UseHomeFolder(std::optional<std::string> home);
// Keeps everything in memory only (tests); UseFolder switches back.
void UseMemory();
// Called with the file's name after each write or removal of a domain's file
// (tests: the file as it is then is what a program killed right after that
// write leaves); empty: none. It runs with the store locked: it must not use
// the user defaults.
void OnFileReplaced(std::function<void(const std::string& file)> replaced);
}  // namespace platform::defaults
