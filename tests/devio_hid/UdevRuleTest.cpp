// The udev rule file gives access to exactly the product IDs of docs/devices.md.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string, which
// the size check in the first test then fails on.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string lower(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every USB product ID the document names, ranges ("0x5D01 to 0x5D0A")
// included; the vendor ID is not one, nor a row that says it names no USB
// product ID (the mouse's wireless ID, seen only behind its receiver).
std::set<std::string> documentedProductIds(const std::string& document)
{
    std::string text;
    std::istringstream lines(document);
    // Lines that say they name no USB product ID are dropped before any matching, so their hex IDs
    // never enter the set.
    for (std::string line; std::getline(lines, line);)
        if (line.find("not a USB product ID") == std::string::npos)
            text += line + "\n";
    std::set<std::string> ids;
    // The trailing word boundary stops a longer hex number such as 0x12345 from giving a
    // four-digit prefix.
    const std::regex id("0x([0-9A-Fa-f]{4})\\b");
    for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it)
        ids.insert(lower((*it)[1].str()));
    const std::regex range("0x([0-9A-Fa-f]{4}) to 0x([0-9A-Fa-f]{4})");
    // Each range adds every ID between its ends, inclusive: "0x5D01 to 0x5D0A" gives 5d01 through
    // 5d0a, ten IDs, in the same lowercase form that lower() gives single IDs.
    for (std::sregex_iterator it(text.begin(), text.end(), range), end; it != end; ++it) {
        const unsigned first = std::stoul((*it)[1].str(), nullptr, 16);
        const unsigned last = std::stoul((*it)[2].str(), nullptr, 16);
        for (unsigned pid = first; pid <= last; ++pid) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04x", pid);
            ids.insert(hex);
        }
    }
    // The vendor ID also matches the ID pattern, so it is removed here; the rule pattern below
    // checks it separately.
    ids.erase("2f5a");
    return ids;
}

TEST(UdevRule, NamesExactlyTheDocumentedProductIds)
{
    const std::string doc = readFile(std::string(Q620_SOURCE_DIR) + "/docs/devices.md");
    const std::set<std::string> documented = documentedProductIds(doc);
    ASSERT_GE(documented.size(), 20u) << "docs/devices.md was not read";
    ASSERT_TRUE(documented.count("5a20") && documented.count("5a21") && documented.count("5d0a"));

    std::ifstream rules(std::string(Q620_SOURCE_DIR) + "/tools/udev/70-q620-hidraw.rules");
    ASSERT_TRUE(rules) << "tools/udev/70-q620-hidraw.rules is missing";
    // Only lowercase hex product IDs match, so an uppercase ID in the rule file fails the test.
    const std::regex rule(
        "KERNEL==\"hidraw\\*\", ATTRS\\{idVendor\\}==\"2f5a\", ATTRS\\{idProduct\\}==\"([0-9a-f]{4})\", "
        "TAG\\+=\"uaccess\"");
    std::set<std::string> named;
    std::string line;
    while (std::getline(rules, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, rule)) << "not a hidraw access rule: " << line;
        // insert() returns false for an ID that is already present, so a repeated rule is
        // reported.
        EXPECT_TRUE(named.insert(match[1].str()).second) << "named twice: " << match[1].str();
    }
    // Set equality fails on a documented ID with no rule and on a rule with no documented ID.
    EXPECT_EQ(named, documented);
}

TEST(UdevRule, TheReadmeSaysHowToInstallIt)
{
    const std::string readme = readFile(std::string(Q620_SOURCE_DIR) + "/README.md");
    EXPECT_NE(readme.find("sudo install -m 644 tools/udev/70-q620-hidraw.rules /etc/udev/rules.d/ && sudo udevadm "
                          "control --reload && sudo udevadm trigger"),
              std::string::npos);
}

}  // namespace
