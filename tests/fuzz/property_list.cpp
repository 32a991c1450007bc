// XML property lists, as each reader takes them: the platform reader (and
// its writer: a list it read, written and read again, is the same list, and
// written again the same text), the user-defaults store (the values asked for
// are the domain file's, and a set writes the domain back with every other
// value as it was), and the device library's logging settings (each value of
// a well-formed settings file reads as it stands there, and the logger takes
// its settings from them). The first byte chooses the reader.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "XLogPlatformSpecific.h"
#include "XLogSettings.h"
#include "XLogSettingsFile.h"
#include "platform/CoreFoundation/CFPropertyList.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace {

const char* const kDomain = "com.q620.fuzz";

// The writer writes every real so that it reads back exactly: reals are
// compared exactly (NaN matching NaN, which CFEqual would not). The seeds of
// each reader ("reals-...") hold reals that need 15, 16 and 17 significant
// digits to read back.
bool sameReal(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b;
}

// A key as a message can show it.
std::string shown(const std::string& key)
{
    std::string out;
    for (char c : key.substr(0, 40))
        out += c >= 0x20 && c < 0x7F ? c : '?';
    return out;
}

// Where two property lists first differ ("" when they are the same), at `path`.
std::string difference(CFTypeRef a, CFTypeRef b, const std::string& path)
{
    if (a == nullptr || b == nullptr)
        return a == b ? std::string() : path + (a ? ": gone" : ": added");
    if (CFGetTypeID(a) != CFGetTypeID(b))
        return path + ": another type";
    const CFTypeID type = CFGetTypeID(a);
    if (type == CFNumberGetTypeID()) {
        auto x = static_cast<CFNumberRef>(a), y = static_cast<CFNumberRef>(b);
        if (x->isFloat != y->isFloat)
            return path + ": an integer and a real";
        if (x->isFloat ? sameReal(x->real, y->real) : x->integer == y->integer)
            return {};
        char text[128];
        std::snprintf(text, sizeof text, ": %.17g became %.17g", x->isFloat ? x->real : double(x->integer),
                      y->isFloat ? y->real : double(y->integer));
        return path + text;
    }
    if (type == CFArrayGetTypeID()) {
        auto x = static_cast<CFArrayRef>(a), y = static_cast<CFArrayRef>(b);
        if (x->values.size() != y->values.size())
            return path + ": " + std::to_string(x->values.size()) + " entries became " +
                   std::to_string(y->values.size());
        for (std::size_t i = 0; i < x->values.size(); ++i)
            if (std::string d = difference(x->values[i], y->values[i], path + "/" + std::to_string(i)); !d.empty())
                return d;
        return {};
    }
    if (type == CFDictionaryGetTypeID()) {
        auto x = static_cast<CFDictionaryRef>(a), y = static_cast<CFDictionaryRef>(b);
        if (x->entries.size() != y->entries.size())
            return path + ": " + std::to_string(x->entries.size()) + " keys became " +
                   std::to_string(y->entries.size());
        for (const auto& [key, value] : x->entries)
            if (std::string d =
                    difference(value, CFDictionaryGetValue(y, key), path + "/" + shown(platform::toStdString(key)));
                !d.empty())
                return d;
        return {};
    }
    return CFEqual(a, b) ? std::string() : path + ": changed";
}

// The text of a property list as the platform writes it; empty when it has none.
std::string written(CFPropertyListRef list)
{
    CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, list, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!data)
        return {};
    std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), std::size_t(CFDataGetLength(data)));
    CFRelease(data);
    return text;
}

CFPropertyListRef read(const std::string& text)
{
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()), CFIndex(text.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, 0, nullptr, nullptr);
    CFRelease(data);
    return list;
}

// A list the platform read, written and read again: the same list (null when
// it has no written form).
CFPropertyListRef writtenAndRead(CFPropertyListRef list, std::string* text = nullptr)
{
    const std::string once = written(list);
    if (once.empty())
        return nullptr;
    CFPropertyListRef again = read(once);
    if (!again)
        fuzz::Fail("the platform cannot read the list it wrote");
    if (const std::string d = difference(list, again, "list"); !d.empty())
        fuzz::Fail("a list written and read again is not the same: %s", d.c_str());
    if (text)
        *text = once;
    return again;
}

void platformReader(const std::string& text)
{
    CFPropertyListRef list = read(text);
    if (!list)
        return;
    std::string once;
    CFPropertyListRef again = writtenAndRead(list, &once);
    CFRelease(list);
    if (!again)
        return;
    const std::string twice = written(again);
    CFRelease(again);
    if (twice != once)
        fuzz::Fail("a list read back was written as another text");
}

CFStringRef keyOf(const char* key)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
}

void userDefaults(const std::string& text)
{
    const std::string folder = fuzz::PrivateFolder() + "/defaults";
    const std::string file = fuzz::WriteFile(std::string("defaults/") + kDomain + ".plist", text);
    // The domain: the file's dictionary, nothing when it holds none.
    CFMutableDictionaryRef domain = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
    if (CFPropertyListRef stored = platform::ReadPropertyListFile(file)) {
        if (CFGetTypeID(stored) == CFDictionaryGetTypeID())
            for (const auto& [key, value] : static_cast<CFDictionaryRef>(stored)->entries)
                CFDictionarySetValue(domain, key, value);
        CFRelease(stored);
    }
    platform::defaults::UseFolder(folder);
    auto& defaults = NSUserDefaults::standardUserDefaults();
    for (const char* key : {"", "a", "key", "Q620", "data", "number", "string"}) {
        CFStringRef k = keyOf(key);
        CFTypeRef value = CFDictionaryGetValue(domain, k);
        CFRelease(k);
        const CFTypeID type = value ? CFGetTypeID(value) : 0;
        // An integer reads as itself, any value but a number as 0 (a real as
        // its integer when it has one exactly: not looked at here).
        const bool real = type == CFNumberGetTypeID() && static_cast<CFNumberRef>(value)->isFloat;
        const std::int64_t integer =
            type == CFNumberGetTypeID() && !real ? static_cast<CFNumberRef>(value)->integer : 0;
        if (!real && defaults.integerForKey(key) != integer)
            fuzz::Fail("the user defaults' integer of \"%s\" is not the file's", shown(key).c_str());
        if (defaults.stringForKey(key) !=
            (type == CFStringGetTypeID() ? std::optional(platform::toStdString(value)) : std::nullopt))
            fuzz::Fail("the user defaults' string of \"%s\" is not the file's", shown(key).c_str());
        const std::optional<std::vector<std::uint8_t>> data = defaults.dataForKey(key);
        if (data.has_value() != (type == CFDataGetTypeID()) || (data && *data != static_cast<CFDataRef>(value)->bytes))
            fuzz::Fail("the user defaults' data of \"%s\" are not the file's", shown(key).c_str());
        CFPropertyListRef object = defaults.copyObjectForKey(key);
        const std::string d = difference(value, object, shown(key));
        if (object)
            CFRelease(object);
        if (!d.empty())
            fuzz::Fail("the user defaults' value is not the file's: %s", d.c_str());
    }
    // A set writes the domain again (a bad file is moved aside first): the
    // other values as they were.
    defaults.setInteger(1, "number");
    const std::int64_t one = 1;
    CFStringRef number = keyOf("number");
    CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &one);
    CFDictionarySetValue(domain, number, value);
    CFRelease(value);
    CFRelease(number);
    CFPropertyListRef rewritten = platform::ReadPropertyListFile(file);
    const std::string d = difference(domain, rewritten, "domain");
    if (rewritten)
        CFRelease(rewritten);
    CFRelease(domain);
    if (!d.empty())
        fuzz::Fail("after a set of \"number\" the user defaults' file is not the domain: %s", d.c_str());
    std::error_code ignored;
    std::filesystem::remove(folder + "/" + kDomain + ".plist.bad", ignored);
}

// The logging settings of a well-formed settings file, `text`, whose values
// are `list`: every boolean, number and string reads as it stands there (any
// other value as absent), and the logger takes its settings from them.
void checkSettings(CFDictionaryRef list, const std::string& text)
{
    std::string problem;
    const devio::SettingsFile file = devio::SettingsFile::parse(text, &problem);
    if (!problem.empty())
        fuzz::Fail("a settings file the platform wrote was refused: %s", problem.c_str());
    for (const auto& [k, value] : list->entries) {
        const std::string key = platform::toStdString(k);
        const CFTypeID type = CFGetTypeID(value);
        const auto number = static_cast<CFNumberRef>(value);
        const bool boolean = type == CFBooleanGetTypeID();
        const bool integer = type == CFNumberGetTypeID() && !number->isFloat;
        const bool string = type == CFStringGetTypeID();
        if (file.has(key) != (boolean || string || type == CFNumberGetTypeID()))
            fuzz::Fail("the settings value \"%s\" is %s", shown(key).c_str(), file.has(key) ? "there" : "missing");
        const std::string* text = file.stringValue(key);
        if (string != (text != nullptr) || (text && *text != platform::toStdString(value)))
            fuzz::Fail("the settings string \"%s\" is not the file's", shown(key).c_str());
        if (boolean && (file.boolValue(key) != CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ||
                        file.integerValue(key) != (file.boolValue(key) ? 1 : 0)))
            fuzz::Fail("the settings boolean \"%s\" is not the file's", shown(key).c_str());
        if (integer && (file.integerValue(key) != number->integer || file.boolValue(key) != (number->integer != 0)))
            fuzz::Fail("the settings integer \"%s\" is not the file's", shown(key).c_str());
    }

    // The logger's reading of the file.
    const std::string path = devio::XLogPlatformSpecific::settingsPath();
    fuzz::WriteFile(path.substr(fuzz::PrivateFolder().size() + 1), text);
    unsigned enable = 2, level = 1000, output = 1000, tagLevel = 1000;
    devio::XLogPlatformSpecific::getLogSettings(enable, level, output, nullptr);
    std::string tags;
    const bool tagged = devio::XLogPlatformSpecific::initTags(tags, tagLevel, nullptr);
    auto valueOf = [&](const char* key) {
        CFStringRef k = keyOf(key);
        CFTypeRef value = CFDictionaryGetValue(list, k);
        CFRelease(k);
        return value;
    };
    CFTypeRef logging = valueOf("com.korvaine.devio.logging");
    if (logging && CFGetTypeID(logging) == CFBooleanGetTypeID() &&
        enable != (CFBooleanGetValue(static_cast<CFBooleanRef>(logging)) ? 1u : 0u))
        fuzz::Fail("the logger's switch is not the settings file's");
    CFTypeRef levelValue = valueOf("com.korvaine.devio.loggingLevel");
    if (levelValue && CFGetTypeID(levelValue) == CFNumberGetTypeID() &&
        !static_cast<CFNumberRef>(levelValue)->isFloat &&
        level != static_cast<unsigned>(static_cast<CFNumberRef>(levelValue)->integer))
        fuzz::Fail("the logger's level is not the settings file's");
    CFTypeRef tagList = valueOf("com.korvaine.devio.logTags");
    const bool stringTags = tagList && CFGetTypeID(tagList) == CFStringGetTypeID();
    if (tagged != stringTags || (stringTags && tags != platform::toStdString(tagList)))
        fuzz::Fail("the logger's tags are not the settings file's");
}

void logSettings(const std::string& text)
{
    std::string problem;
    const devio::SettingsFile file = devio::SettingsFile::parse(text, &problem);
    for (const char* key : {"com.korvaine.devio.logging", "com.korvaine.devio.loggingLevel",
                            "com.korvaine.devio.loggingOutput", "com.korvaine.devio.logTags", "a"}) {
        file.boolValue(key);
        file.integerValue(key);
        file.stringValue(key);
    }
    // The settings file itself, where the logger reads it.
    const std::string path = devio::XLogPlatformSpecific::settingsPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fuzz::WriteFile(path.substr(fuzz::PrivateFolder().size() + 1), text);
    devio::IsLogEnabled(false);
    devio::GetTracingLevel(1);
    devio::GetTracingOutput(0);
    devio::GetLogTagLevel(0);
    unsigned enable = 1, level = 1, output = 0, tagLevel = 0;
    std::vector<std::string> notes;
    devio::XLogPlatformSpecific::getLogSettings(enable, level, output, &notes);
    std::string tags;
    devio::XLogPlatformSpecific::initTags(tags, tagLevel, &notes);

    // The list of the text, when it is a dictionary, in a settings file as the
    // platform writes it.
    CFPropertyListRef list = read(text);
    if (!list)
        return;
    std::string canonical;
    CFPropertyListRef again = CFGetTypeID(list) == CFDictionaryGetTypeID() ? writtenAndRead(list, &canonical) : nullptr;
    CFRelease(list);
    if (!again)
        return;
    checkSettings(static_cast<CFDictionaryRef>(again), canonical);
    CFRelease(again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    std::filesystem::create_directories(fuzz::PrivateFolder() + "/defaults");
    platform::bundle::SetMainBundle(fuzz::PrivateFolder(), kDomain);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string text = fuzz::Text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            platformReader(text);
            break;
        case 1:
            userDefaults(text);
            break;
        case 2:
            logSettings(text);
            break;
    }
    return 0;
}
