/*
 * Builds a throwaway bundle folder for one test. A fresh temporary folder gets copies of the
 * shipped strings table and image, is registered as the main bundle, and is deleted with its
 * contents when the object is destroyed. Tests add files by a path relative to the folder, and
 * writeImages puts the two firmware images under their fixed names.
 */
#include "TestBundle.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/Foundation/NSBundle.h"

namespace updater_test {

std::string MakeTempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    // The folder goes under TMPDIR when it is set and non-empty, otherwise under /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/q620-updater-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the string's own writable data
    // is passed; on failure an empty string comes back.
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

TestBundle::TestBundle() : folder_(MakeTempFolder())
{
    std::filesystem::create_directories(folder_ + "/en.lproj");
    std::filesystem::copy_file(std::string(UPDATER_RESOURCES) + "/en.lproj/Localizable.strings",
                               folder_ + "/en.lproj/Localizable.strings");
    std::filesystem::copy_file(std::string(UPDATER_RESOURCES) + "/q620-vorth-lumisk.png",
                               folder_ + "/q620-vorth-lumisk.png");
    // The bundle is registered only after both files are copied.
    platform::bundle::SetMainBundle(folder_, "com.korvaine.q620-updater.test");
}

TestBundle::~TestBundle()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ec);
}

void TestBundle::write(const std::string& relative, const std::vector<std::uint8_t>& bytes) const
{
    const std::filesystem::path path = std::filesystem::path(folder_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void TestBundle::writeText(const std::string& relative, const std::string& text) const
{
    write(relative, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void TestBundle::writeImages(const std::vector<std::uint8_t>& main, const std::vector<std::uint8_t>& radio) const
{
    write("firmware/MPM01_B0023.dfu", main);
    write("firmware/RQI0104_B0019_gaming_cc2543.dfu", radio);
}

}  // namespace updater_test
