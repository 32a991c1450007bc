#include "platform/Foundation/NSUserDefaults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSProcessInfo.h"

namespace {

struct Store {
  std::mutex mutex;
  bool memoryOnly = false;
  std::string folder;  // empty: $HOME/Library/Preferences
  std::map<std::string, CFMutableDictionaryRef> domains;  // loaded domains
  std::set<std::string> unreadable;  // domains whose file exists but could not be read

  std::string fileOf(const std::string& domain) const {
    std::string dir = folder;
    if (dir.empty()) {
      const char* home = std::getenv("HOME");
      dir = std::string(home ? home : "") + "/Library/Preferences";
    }
    return dir + "/" + domain + ".plist";
  }
  CFMutableDictionaryRef domainLocked(const std::string& domain) {
    auto it = domains.find(domain);
    if (it != domains.end()) return it->second;
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    if (!memoryOnly && !domain.empty()) {
      platform::io::ReadStatus status = platform::io::ReadStatus::Missing;
      CFPropertyListRef stored = platform::ReadPropertyListFile(fileOf(domain), &status);
      if (CFGetTypeID(stored) == CFDictionaryGetTypeID())
        for (auto& [k, v] : static_cast<CFDictionaryRef>(stored)->entries) CFDictionarySetValue(d, k, v);
      else if (status != platform::io::ReadStatus::Missing)
        unreadable.insert(domain);
      if (stored != nullptr) CFRelease(stored);
    }
    domains.emplace(domain, d);
    return d;
  }
  bool saveLocked(const std::string& domain) {
    if (memoryOnly || domain.empty()) return true;
    CFMutableDictionaryRef d = domainLocked(domain);
    const std::string file = fileOf(domain);
    // A file that is there but could not be read is never written over: it
    // goes aside first, so that what it holds can still be recovered.
    if (unreadable.count(domain) != 0) {
      const std::string aside = file + ".bad";
      if (std::rename(file.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        NSLog("user defaults: cannot move the unreadable %s aside (%s); not saving", file.c_str(),
              std::strerror(errno));
        return false;
      }
      NSLog("user defaults: %s could not be read; moved to %s", file.c_str(), aside.c_str());
      unreadable.erase(domain);
    }
    return platform::WritePropertyListFile(file, d);
  }
  void clearLocked() {
    for (auto& [name, d] : domains) CFRelease(d);
    domains.clear();
    unreadable.clear();
  }
};

Store& store() {
  static auto* s = new Store();  // lives for the whole process
  return *s;
}

std::string currentDomain() { return NSBundle::mainBundle().bundleIdentifier(); }

}  // namespace

NSUserDefaults& NSUserDefaults::standardUserDefaults() {
  static NSUserDefaults defaults;
  return defaults;
}

CFPropertyListRef NSUserDefaults::copyObjectForKey(const std::string& key) {
  std::string domain = currentDomain();
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
  CFTypeRef v = CFRetain(CFDictionaryGetValue(s.domainLocked(domain), k));
  CFRelease(k);
  return v;
}

void NSUserDefaults::setObject(CFPropertyListRef value, const std::string& key) {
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

void NSUserDefaults::removeObjectForKey(const std::string& key) {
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

std::optional<std::vector<uint8_t>> NSUserDefaults::dataForKey(const std::string& key) {
  CFPropertyListRef v = copyObjectForKey(key);
  std::optional<std::vector<uint8_t>> out;
  if (CFGetTypeID(v) == CFDataGetTypeID()) {
    auto d = static_cast<CFDataRef>(v);
    out.emplace(CFDataGetBytePtr(d), CFDataGetBytePtr(d) + CFDataGetLength(d));
  }
  if (v != nullptr) CFRelease(v);
  return out;
}

void NSUserDefaults::setData(const std::vector<uint8_t>& data, const std::string& key) {
  CFDataRef d = CFDataCreate(kCFAllocatorDefault, data.data(), static_cast<CFIndex>(data.size()));
  setObject(d, key);
  CFRelease(d);
}

int64_t NSUserDefaults::integerForKey(const std::string& key) {
  CFPropertyListRef v = copyObjectForKey(key);
  int64_t n = 0;
  if (CFGetTypeID(v) == CFNumberGetTypeID() &&
      !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n))
    n = 0;
  if (v != nullptr) CFRelease(v);
  return n;
}

void NSUserDefaults::setInteger(int64_t value, const std::string& key) {
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
  setObject(n, key);
  CFRelease(n);
}

std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key) {
  CFPropertyListRef v = copyObjectForKey(key);
  std::optional<std::string> out;
  if (CFGetTypeID(v) == CFStringGetTypeID()) out = platform::toStdString(v);
  if (v != nullptr) CFRelease(v);
  return out;
}

void NSUserDefaults::setString(const std::string& value, const std::string& key) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, value.c_str(), kCFStringEncodingUTF8);
  setObject(s, key);
  CFRelease(s);
}

void NSUserDefaults::removePersistentDomainForName(const std::string& domain) {
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.domains.find(domain);
  if (it != s.domains.end()) {
    CFRelease(it->second);
    s.domains.erase(it);
  }
  s.unreadable.erase(domain);
  if (!s.memoryOnly && !domain.empty()) std::remove(s.fileOf(domain).c_str());
}

bool NSUserDefaults::synchronize() {
  std::string domain = currentDomain();
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.saveLocked(domain);
}

void platform::defaults::UseFolder(const std::string& folder) {
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clearLocked();
  s.memoryOnly = false;
  s.folder = folder;
}

void platform::defaults::UseMemory() {
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clearLocked();
  s.memoryOnly = true;
}
