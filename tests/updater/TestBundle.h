#pragma once
// A bundle folder of its own per test: the application's strings table, and
// firmware images chosen by the test under the names the application looks for.
#include <cstdint>
#include <string>
#include <vector>

namespace updater_test {

class TestBundle {
public:
    // Makes the folder (with en.lproj/Localizable.strings) and names it the main bundle.
    TestBundle();
    ~TestBundle();
    TestBundle(const TestBundle&) = delete;
    TestBundle& operator=(const TestBundle&) = delete;

    const std::string& folder() const { return folder_; }
    // Writes a file under the folder (creating its parents).
    void write(const std::string& relative, const std::vector<std::uint8_t>& bytes) const;
    void writeText(const std::string& relative, const std::string& text) const;
    // Both mouse images under firmware/.
    void writeImages(const std::vector<std::uint8_t>& main, const std::vector<std::uint8_t>& radio) const;

private:
    std::string folder_;
};

// A fresh empty folder under the temporary folder (removed by the caller).
std::string MakeTempFolder();

}  // namespace updater_test
