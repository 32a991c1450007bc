#include "platform/Foundation/NSUserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSProcessInfo.h"
#include "platform/io/Files.h"

namespace {

// How many names "<file>.bad", "<file>.bad.1", ... are tried for a file moved aside.
constexpr unsigned kAsideNames = 1000;

// Renames `from` to `to` unless `to` exists: 0, or the errno (EEXIST when
// `to` is taken). Where the file system cannot rename without replacing, a
// second link is made and the first removed.
int moveWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

struct Store {
    std::mutex mutex;
    bool memoryOnly = false;
    std::string folder;               // empty: <home>/Library/Preferences
    std::optional<std::string> home;  // tests: the home folder (empty: none); unset: the user's own
    bool noHomeSaid = false;
    std::map<std::string, CFMutableDictionaryRef> domains;  // loaded domains
    std::set<std::string> unreadable;                       // domains whose file exists but could not be read
    std::function<void(const std::string&)> replaced;       // tests: after each write or removal of a file

    // The domain's file; empty when there is no folder to keep it in (no home
    // folder, or one that does not exist): the domain then lives in memory
    // only, and saving it fails.
    std::string fileOf(const std::string& domain)
    {
        std::string dir = folder;
        if (dir.empty()) {
            const std::string base = home ? *home : platform::io::HomeFolder();
            if (base.empty()) {
                if (!noHomeSaid)
                    NSLog(
                        "user defaults: no home folder (HOME is unset and the password database names none): "
                        "nothing is kept after the program ends");
                noHomeSaid = true;
                return {};
            }
            // A home folder that does not exist is never made: the domains
            // then live in memory only (whoever saves is told it failed).
            struct stat st {};
            if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return {};
            dir = base + "/Library/Preferences";
        }
        return dir + "/" + domain + ".plist";
    }
    CFMutableDictionaryRef domainLocked(const std::string& domain)
    {
        auto it = domains.find(domain);
        if (it != domains.end())
            return it->second;
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
        const std::string file = memoryOnly || domain.empty() ? std::string() : fileOf(domain);
        if (!file.empty()) {
            platform::io::ReadStatus status = platform::io::ReadStatus::Missing;
            CFPropertyListRef stored = platform::ReadPropertyListFile(file, &status);
            if (CFGetTypeID(stored) == CFDictionaryGetTypeID())
                for (auto& [k, v] : static_cast<CFDictionaryRef>(stored)->entries)
                    CFDictionarySetValue(d, k, v);
            else if (status != platform::io::ReadStatus::Missing)
                unreadable.insert(domain);
            if (stored != nullptr)
                CFRelease(stored);
        }
        domains.emplace(domain, d);
        return d;
    }
    // A file that is there but could not be read goes aside before anything
    // replaces or removes it, so that what it holds can still be recovered:
    // to "<file>.bad", or "<file>.bad.1", "<file>.bad.2", ... when that name is
    // taken; a file moved aside earlier is never replaced. False when it
    // cannot be moved.
    bool moveAsideIfUnreadable(const std::string& domain, const std::string& file)
    {
        if (unreadable.count(domain) == 0)
            return true;
        std::string aside;
        int error = 0;
        for (unsigned n = 0; n < kAsideNames; ++n) {
            aside = file + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
            error = moveWithoutReplacing(file, aside);
            if (error != EEXIST)
                break;
        }
        if (error == ENOENT) {  // gone meanwhile: nothing to keep
            unreadable.erase(domain);
            return true;
        }
        if (error != 0) {
            NSLog("user defaults: cannot move the unreadable %s aside (%s)", file.c_str(), std::strerror(error));
            return false;
        }
        NSLog("user defaults: %s could not be read; moved to %s", file.c_str(), aside.c_str());
        unreadable.erase(domain);
        return true;
    }
    // The temporary files that saves of the domain left when their process
    // was killed before the rename (each a whole copy of the domain as it was
    // to be saved) go, but for those of a save still running.
    static void removeAbandonedTemporaries(const std::string& file)
    {
        if (const std::size_t removed = platform::io::RemoveAbandonedTemporaries(file))
            NSLog("user defaults: removed %zu temporary file(s) of %s left by interrupted saves", removed,
                  file.c_str());
    }
    bool saveLocked(const std::string& domain)
    {
        if (memoryOnly || domain.empty())
            return true;
        CFMutableDictionaryRef d = domainLocked(domain);
        const std::string file = fileOf(domain);
        if (file.empty())
            return false;
        removeAbandonedTemporaries(file);
        if (!moveAsideIfUnreadable(domain, file)) {
            NSLog("user defaults: %s not saved", file.c_str());
            return false;
        }
        const bool written = platform::WritePropertyListFile(file, d);
        if (written && replaced)
            replaced(file);
        return written;
    }
    void clearLocked()
    {
        for (auto& [name, d] : domains)
            CFRelease(d);
        domains.clear();
        unreadable.clear();
        noHomeSaid = false;
    }
};

Store& store()
{
    static auto* s = new Store();  // lives for the whole process
    return *s;
}

std::string currentDomain() { return NSBundle::mainBundle().bundleIdentifier(); }

}  // namespace

NSUserDefaults& NSUserDefaults::standardUserDefaults()
{
    static NSUserDefaults defaults;
    return defaults;
}

CFPropertyListRef NSUserDefaults::copyObjectForKey(const std::string& key)
{
    std::string domain = currentDomain();
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    CFTypeRef v = CFRetain(CFDictionaryGetValue(s.domainLocked(domain), k));
    CFRelease(k);
    return v;
}

void NSUserDefaults::setObject(CFPropertyListRef value, const std::string& key)
{
    if (value == nullptr) {
        removeObjectForKey(key);
        return;
    }
    std::string domain = currentDomain();
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    CFDictionarySetValue(s.domainLocked(domain), k, value);
    CFRelease(k);
    s.saveLocked(domain);
}

void NSUserDefaults::removeObjectForKey(const std::string& key)
{
    std::string domain = currentDomain();
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    CFMutableDictionaryRef d = s.domainLocked(domain);
    if (CFDictionaryContainsKey(d, k)) {
        CFDictionaryRemoveValue(d, k);
        s.saveLocked(domain);
    }
    CFRelease(k);
}

std::optional<std::vector<uint8_t>> NSUserDefaults::dataForKey(const std::string& key)
{
    CFPropertyListRef v = copyObjectForKey(key);
    std::optional<std::vector<uint8_t>> out;
    if (CFGetTypeID(v) == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(v);
        out.emplace(CFDataGetBytePtr(d), CFDataGetBytePtr(d) + CFDataGetLength(d));
    }
    if (v != nullptr)
        CFRelease(v);
    return out;
}

void NSUserDefaults::setData(const std::vector<uint8_t>& data, const std::string& key)
{
    CFDataRef d = CFDataCreate(kCFAllocatorDefault, data.data(), static_cast<CFIndex>(data.size()));
    setObject(d, key);
    CFRelease(d);
}

int64_t NSUserDefaults::integerForKey(const std::string& key)
{
    CFPropertyListRef v = copyObjectForKey(key);
    int64_t n = 0;
    if (CFGetTypeID(v) == CFNumberGetTypeID() &&
        !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n))
        n = 0;
    if (v != nullptr)
        CFRelease(v);
    return n;
}

void NSUserDefaults::setInteger(int64_t value, const std::string& key)
{
    CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    setObject(n, key);
    CFRelease(n);
}

std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key)
{
    CFPropertyListRef v = copyObjectForKey(key);
    std::optional<std::string> out;
    if (CFGetTypeID(v) == CFStringGetTypeID())
        out = platform::toStdString(v);
    if (v != nullptr)
        CFRelease(v);
    return out;
}

void NSUserDefaults::setString(const std::string& value, const std::string& key)
{
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, value.c_str(), kCFStringEncodingUTF8);
    setObject(s, key);
    CFRelease(s);
}

CFDictionaryRef NSUserDefaults::copyPersistentDomainForName(const std::string& domain)
{
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, s.domainLocked(domain));
}

bool NSUserDefaults::setPersistentDomain(CFDictionaryRef values, const std::string& domain)
{
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    CFMutableDictionaryRef d = s.domainLocked(domain);
    const auto replace = [d](CFDictionaryRef with) {
        while (CFDictionaryGetCount(d) > 0)
            CFDictionaryRemoveValue(d, d->entries.front().first);
        if (with != nullptr)
            for (const auto& [key, value] : with->entries)
                CFDictionarySetValue(d, key, value);
    };
    const CFDictionaryRef before = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, d);
    replace(values);
    const bool saved = s.saveLocked(domain);
    // A change that did not reach the file is not kept: what the domain
    // holds is what a new process would load.
    if (!saved)
        replace(before);
    CFRelease(before);
    return saved;
}

void NSUserDefaults::removePersistentDomainForName(const std::string& domain)
{
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    const bool persistent = !s.memoryOnly && !domain.empty();
    // Read first (when it was not yet): a file that cannot be read is kept
    // aside rather than deleted unseen.
    if (persistent)
        s.domainLocked(domain);
    auto it = s.domains.find(domain);
    if (it != s.domains.end()) {
        CFRelease(it->second);
        s.domains.erase(it);
    }
    if (!persistent)
        return;
    const std::string file = s.fileOf(domain);
    if (file.empty())
        return;
    s.removeAbandonedTemporaries(file);
    if (s.unreadable.count(domain) != 0) {
        s.moveAsideIfUnreadable(domain, file);  // kept where it is when it cannot be moved
        return;
    }
    if (std::remove(file.c_str()) == 0 && s.replaced)
        s.replaced(file);
}

bool NSUserDefaults::synchronize()
{
    std::string domain = currentDomain();
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.saveLocked(domain);
}

void platform::defaults::UseFolder(const std::string& folder)
{
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clearLocked();
    s.memoryOnly = false;
    s.folder = folder;
}

void platform::defaults::UseHomeFolder(std::optional<std::string> home)
{
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clearLocked();
    s.home = std::move(home);
}

void platform::defaults::OnFileReplaced(std::function<void(const std::string& file)> replaced)
{
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.replaced = std::move(replaced);
}

void platform::defaults::UseMemory()
{
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clearLocked();
    s.memoryOnly = true;
}
