// The application's strings table ("Localizable.strings"): the parse of its
// text, and the window texts the application takes from it (every key the
// table holds, through the bundle, with the placeholders replaced).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "AppText.h"
#include "FuzzSupport.h"
#include "platform/Foundation/NSBundle.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    std::filesystem::create_directories(fuzz::PrivateFolder() + "/bundle/en.lproj");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::Text(data, size);
    std::vector<std::pair<std::string, std::string>> entries;
    platform::bundle::ParseStringsTable(text, entries);
    fuzz::WriteFile("bundle/en.lproj/Localizable.strings", text);
    // Naming the bundle again forgets the table read before.
    platform::bundle::SetMainBundle(fuzz::PrivateFolder() + "/bundle", "com.q620.fuzz");
    for (const auto& entry : entries)
        LoadText(entry.first);
    LoadText("IDS_APP_TITLE");
    NSBundle::mainBundle().localizedStringForKey("IDS_MISSING", "fallback", "Other");
    return 0;
}
