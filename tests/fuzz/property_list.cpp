// XML property lists, as each reader takes them: the platform reader (and
// its writer: what it writes of a list it read reads back the same), the
// user-defaults store (its domain file read, the values asked for, the file
// written again), and the device library's logging settings (the settings
// file's values and tag list). The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

void platformReader(const std::string& text)
{
    CFPropertyListRef list = read(text);
    if (!list)
        return;
    const std::string once = written(list);
    CFRelease(list);
    if (once.empty())
        return;
    CFPropertyListRef again = read(once);
    if (!again)
        std::abort();  // the platform cannot read what it wrote
    const std::string twice = written(again);
    CFRelease(again);
    if (twice != once)
        std::abort();  // a value changed on the way through the file
}

void userDefaults(const std::string& text)
{
    const std::string folder = fuzz::PrivateFolder() + "/defaults";
    fuzz::WriteFile(std::string("defaults/") + kDomain + ".plist", text);
    platform::defaults::UseFolder(folder);
    auto& defaults = NSUserDefaults::standardUserDefaults();
    for (const char* key : {"", "a", "key", "Q620", "data", "number", "string"}) {
        defaults.integerForKey(key);
        defaults.stringForKey(key);
        defaults.dataForKey(key);
        if (CFPropertyListRef value = defaults.copyObjectForKey(key))
            CFRelease(value);
    }
    defaults.setInteger(1, "number");  // writes the domain again (a bad file is moved aside first)
    std::error_code ignored;
    std::filesystem::remove(folder + "/" + kDomain + ".plist.bad", ignored);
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
