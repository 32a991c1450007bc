#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "platform/AppKit/NSWorkspace.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSProcessInfo.h"
#include "platform/Foundation/NSUserDefaults.h"
#include "platform/io/Files.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override { dir = platform_test::MakeTempFolder("foundation_test_"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};
}  // namespace

TEST(StringsTable, ParsesEntriesEscapesAndComments)
{
    std::vector<std::pair<std::string, std::string>> e;
    ASSERT_TRUE(platform::bundle::ParseStringsTable(
        "\xEF\xBB\xBF/* window */\n\"IDS_A\" = \"Update %%DFU_PRODUCT_NAME%%\";\n// note\n"
        "\"IDS_B\"=\"say \\\"hi\\\"\\nbye\";",
        e));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], (std::pair<std::string, std::string>{"IDS_A", "Update %%DFU_PRODUCT_NAME%%"}));
    EXPECT_EQ(e[1].second, "say \"hi\"\nbye");
    e.clear();
    EXPECT_FALSE(platform::bundle::ParseStringsTable("\"A\" = \"1\";\n\"B\" = \"2\"\n\"C\" = \"3\";", e));
    EXPECT_EQ(e.size(), 1u);  // entries before the fault are kept
}

TEST_F(TempFolder, BundleResourcesAndLocalizedTexts)
{
    fs::create_directories(dir / "firmware");
    std::ofstream(dir / "firmware" / "main.dfu") << "x";
    std::ofstream(dir / "Localizable.strings") << "\"IDS_CHECK_FW_VERSION\" = \"Checking the firmware version\";\n";
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.test");
    auto& b = NSBundle::mainBundle();
    EXPECT_EQ(b.bundleIdentifier(), "com.korvaine.test");
    EXPECT_EQ(b.resourcePath(), dir.string());
    EXPECT_EQ(b.pathForResource("main", "dfu", "firmware"), (dir / "firmware" / "main.dfu").string());
    EXPECT_EQ(b.pathForResource("radio", "dfu", "firmware"), "");
    EXPECT_EQ(b.localizedStringForKey("IDS_CHECK_FW_VERSION", ""), "Checking the firmware version");
    EXPECT_EQ(b.localizedStringForKey("IDS_MISSING", ""), "IDS_MISSING");  // the key itself
    EXPECT_EQ(b.localizedStringForKey("IDS_MISSING", "fallback"), "fallback");
    platform::bundle::SetMainBundle("", "");
}

TEST_F(TempFolder, UserDefaultsPersistPerDomainAndTheDomainCanBeRemoved)
{
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test");
    platform::defaults::UseFolder((dir / "prefs").string());
    auto& d = NSUserDefaults::standardUserDefaults();
    std::vector<uint8_t> profile(4096);
    for (size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<uint8_t>(i);
    d.setData(profile, "ProfileData");
    d.setInteger(3, "ProfileId");
    d.setString("file:///Applications/Companion.app/", "QworksPath");
    fs::path file = dir / "prefs" / "com.korvaine.q620test.plist";
    ASSERT_TRUE(fs::exists(file));

    // A later run (fresh cache) reads what the earlier one left.
    platform::defaults::UseFolder((dir / "prefs").string());
    EXPECT_EQ(d.dataForKey("ProfileData"), profile);
    EXPECT_EQ(d.integerForKey("ProfileId"), 3);
    EXPECT_EQ(d.integerForKey("ResIndex"), 0);  // absent
    EXPECT_EQ(d.stringForKey("QworksPath"), "file:///Applications/Companion.app/");
    EXPECT_FALSE(d.dataForKey("ProfileId").has_value());  // wrong kind
    d.removeObjectForKey("ProfileId");
    EXPECT_EQ(d.integerForKey("ProfileId"), 0);

    d.removePersistentDomainForName(NSBundle::mainBundle().bundleIdentifier());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(d.stringForKey("QworksPath").has_value());

    platform::defaults::UseMemory();
    d.setInteger(1, "ResIndex");
    EXPECT_EQ(d.integerForKey("ResIndex"), 1);
    EXPECT_FALSE(fs::exists(file));  // memory only
    platform::bundle::SetMainBundle("", "");
}

TEST(Workspace, NoneRunningByDefaultTerminateAndRecordedLaunches)
{
    platform::workspace::Reset();
    auto& ws = NSWorkspace::sharedWorkspace();
    EXPECT_TRUE(ws.runningApplications().empty());
    auto other = platform::workspace::AddRunningApplication("com.example.other", "file:///other/");
    auto companion = platform::workspace::AddRunningApplication("COM.KORVAINE.GAMING", "file:///companion/");
    ASSERT_EQ(ws.runningApplications().size(), 2u);
    EXPECT_TRUE(companion->terminate());
    EXPECT_TRUE(companion->isTerminated());
    EXPECT_FALSE(companion->terminate());
    ASSERT_EQ(ws.runningApplications().size(), 1u);
    EXPECT_EQ(ws.runningApplications()[0], other);
    EXPECT_FALSE(
        ws.launchApplicationAtURL("file:///companion/", NSWorkspaceLaunchAsync | NSWorkspaceLaunchWithoutActivation));
    auto launches = platform::workspace::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].url, "file:///companion/");
    EXPECT_EQ(launches[0].options, 0x30000u);
    platform::workspace::Reset();
}

TEST(ProcessActivity, BeginAndEnd)
{
    auto& p = NSProcessInfo::processInfo();
    uint64_t a = p.beginActivityWithOptions(NSActivityUserInitiated, "Updating");
    uint64_t b = p.beginActivityWithOptions(NSActivityUserInitiated, "Again");
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(p.activities().size(), 2u);
    p.endActivity(a);
    ASSERT_EQ(p.activities().size(), 1u);
    EXPECT_EQ(p.activities()[0].reason, "Again");
    p.endActivity(b);
    EXPECT_TRUE(p.activities().empty());
}

// A value of a type the reader does not know (a date) is no reason to drop the
// domain: the other values stay and survive the next save.
TEST_F(TempFolder, UserDefaultsKeepTheDomainBesideAnUnknownValueType)
{
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test");
    fs::create_directories(dir / "prefs");
    const fs::path file = dir / "prefs" / "com.korvaine.q620test.plist";
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>SettingsBackup</key><data>AQID</data>"
                           "<key>LastCheck</key><date>2024-05-01T10:00:00Z</date></dict></plist>";
    platform::defaults::UseFolder((dir / "prefs").string());
    auto& d = NSUserDefaults::standardUserDefaults();
    EXPECT_EQ(d.dataForKey("SettingsBackup"), (std::vector<uint8_t>{1, 2, 3}));
    d.setInteger(2, "ProfileId");
    platform::defaults::UseFolder((dir / "prefs").string());  // a later run
    EXPECT_EQ(d.dataForKey("SettingsBackup"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(d.integerForKey("ProfileId"), 2);
    EXPECT_FALSE(fs::exists(file.string() + ".bad"));
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle("", "");
}

// The whole domain replaced at once is one write of its file: a program
// killed at any moment finds either every key as before or every key as
// after. Each write and removal of the file is seen as it happens.
TEST_F(TempFolder, UserDefaultsDomainReplacedInOneWrite)
{
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test");
    platform::defaults::UseFolder((dir / "prefs").string());
    auto& d = NSUserDefaults::standardUserDefaults();
    d.setInteger(1, "Kept");
    d.setInteger(2, "Gone");
    std::vector<std::string> files;  // the file, as each write left it ("" when removed)
    platform::defaults::OnFileReplaced([&](const std::string& file) {
        std::stringstream text;
        if (std::ifstream in{file})
            text << in.rdbuf();
        files.push_back(text.str());
    });
    CFDictionaryRef before = d.copyPersistentDomainForName("com.korvaine.q620test");
    ASSERT_EQ(CFGetTypeID(before), CFDictionaryGetTypeID());
    CFMutableDictionaryRef next = CFDictionaryCreateMutableCopy(nullptr, 0, before);
    CFRelease(before);
    CFDictionaryRemoveValue(next, CFSTR("Gone"));
    const int64_t three = 3;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &three);
    CFDictionarySetValue(next, CFSTR("New"), n);
    CFRelease(n);
    d.setPersistentDomain(next, "com.korvaine.q620test");
    CFRelease(next);
    ASSERT_EQ(files.size(), 1u);
    for (const auto& [key, there] :
         {std::pair{"<key>Kept</key>", true}, std::pair{"<key>Gone</key>", false}, std::pair{"<key>New</key>", true}})
        EXPECT_EQ(files[0].find(key) != std::string::npos, there) << key << " in " << files[0];
    platform::defaults::UseFolder((dir / "prefs").string());  // a later run reads the file
    EXPECT_EQ(d.integerForKey("Kept"), 1);
    EXPECT_EQ(d.integerForKey("New"), 3);
    EXPECT_FALSE(d.copyObjectForKey("Gone"));
    d.removePersistentDomainForName("com.korvaine.q620test");
    EXPECT_EQ(files, (std::vector<std::string>{files[0], ""}));
    platform::defaults::OnFileReplaced(nullptr);
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle("", "");
}

// Every set rewrites the whole domain: a real stored earlier reads back
// exactly after an unrelated set, in a later run, the edge reals too (the
// format's reals are decimal numbers; infinities and NaN are written as
// "inf", "-inf" and "nan", which read back as they were).
TEST_F(TempFolder, UserDefaultsKeepEveryRealExactlyThroughUnrelatedSets)
{
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test");
    platform::defaults::UseFolder((dir / "prefs").string());
    auto& d = NSUserDefaults::standardUserDefaults();
    const double reals[] = {1.2345678,
                            0.1,
                            1e-300,
                            -0.0,
                            0.0,
                            -2.5e-7,
                            123456789.123456789,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::epsilon(),
                            9007199254740993.0,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    const auto keyOf = [](std::size_t i) { return "Real" + std::to_string(i); };
    for (std::size_t i = 0; i < std::size(reals); ++i) {
        CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &reals[i]);
        d.setObject(n, keyOf(i));
        CFRelease(n);
    }
    d.setInteger(2, "ProfileId");                             // an unrelated set writes the domain again
    platform::defaults::UseFolder((dir / "prefs").string());  // a later run reads the file
    d.setString("after", "Unrelated");                        // and writes it once more
    platform::defaults::UseFolder((dir / "prefs").string());
    for (std::size_t i = 0; i < std::size(reals); ++i) {
        SCOPED_TRACE(reals[i]);
        CFPropertyListRef v = d.copyObjectForKey(keyOf(i));
        ASSERT_EQ(CFGetTypeID(v), CFNumberGetTypeID());
        double back = 0;
        EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &back));
        CFRelease(v);
        if (std::isnan(reals[i]))
            EXPECT_TRUE(std::isnan(back)) << back;
        else
            EXPECT_EQ(std::memcmp(&back, &reals[i], sizeof back), 0) << std::hexfloat << back;  // -0 too
    }
    // The shortest text that reads back, in the format's <real>.
    std::stringstream file;
    file << std::ifstream(dir / "prefs" / "com.korvaine.q620test.plist").rdbuf();
    for (const char* text : {"<real>1.2345678</real>", "<real>0.1</real>", "<real>1e-300</real>", "<real>-0</real>",
                             "<real>inf</real>", "<real>-inf</real>"})
        EXPECT_NE(file.str().find(text), std::string::npos) << text << " in " << file.str();
    EXPECT_EQ(d.integerForKey("ProfileId"), 2);
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle("", "");
}

// A domain file that exists but cannot be read is never written over: it is
// moved aside before the new one is saved.
TEST_F(TempFolder, UserDefaultsMoveAnUnreadableDomainFileAsideBeforeSaving)
{
    const std::string big =
        "<plist><dict><key>Big</key><string>" + std::string((1 << 20) + 1, 'x') + "</string></dict></plist>";
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"malformed", "<plist><dict><key>SettingsBackup</key><data>AQID</data>"},
        {"not a dictionary", "<plist><array><string>x</string></array></plist>"},
        {"too large", big},
    };
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test");
    auto& d = NSUserDefaults::standardUserDefaults();
    const fs::path file = dir / "prefs" / "com.korvaine.q620test.plist";
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(dir / "prefs");
        fs::remove(file.string() + ".bad");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        platform::defaults::UseFolder((dir / "prefs").string());
        EXPECT_FALSE(d.dataForKey("SettingsBackup").has_value());
        ::testing::internal::CaptureStderr();
        d.setInteger(4, "ProfileId");
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(".bad"), std::string::npos) << said;
        std::ifstream aside(file.string() + ".bad", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()), c.text);
        platform::defaults::UseFolder((dir / "prefs").string());
        EXPECT_EQ(d.integerForKey("ProfileId"), 4);
    }
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle("", "");
}

// Each unreadable domain file moved aside keeps a name of its own: a second
// (and a third) never replaces the one moved aside before, whether on a save
// or on the removal of the domain.
TEST_F(TempFolder, EveryUnreadableDomainFileMovedAsideKeepsANameOfItsOwn)
{
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test");
    auto& d = NSUserDefaults::standardUserDefaults();
    fs::create_directories(dir / "prefs");
    const std::string file = (dir / "prefs" / "com.korvaine.q620test.plist").string();
    const std::string texts[] = {"<plist><dict><key>First</key>", "<plist><dict><key>Second</key>",
                                 "<plist><dict><key>Third</key>"};
    const std::string asides[] = {file + ".bad", file + ".bad.1", file + ".bad.2"};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << texts[run];
        platform::defaults::UseFolder((dir / "prefs").string());  // a later run finds it
        ::testing::internal::CaptureStderr();
        if (run == 2)
            d.removePersistentDomainForName("com.korvaine.q620test");
        else
            d.setInteger(run, "ProfileId");
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("moved to " + asides[run]), std::string::npos) << said;
        for (int earlier = 0; earlier <= run; ++earlier) {
            std::ifstream aside(asides[earlier], std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()),
                      texts[earlier])
                << asides[earlier];
        }
    }
    EXPECT_FALSE(fs::exists(file));
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle("", "");
}

// A home folder that does not exist is never made: the user defaults live in
// memory only and a save reports its failure. Under a home that exists the
// missing Library/Preferences is made.
TEST_F(TempFolder, UserDefaultsNeverMakeAMissingHomeFolder)
{
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test.missinghome");
    platform::defaults::UseFolder("");
    const fs::path home = dir / "missing-home";
    platform::defaults::UseHomeFolder(home.string());
    auto& d = NSUserDefaults::standardUserDefaults();
    d.setInteger(3, "ProfileId");
    EXPECT_EQ(d.integerForKey("ProfileId"), 3);  // in memory
    EXPECT_FALSE(d.synchronize());
    EXPECT_FALSE(fs::exists(home));
    fs::create_directory(home);
    platform::defaults::UseHomeFolder(home.string());
    d.setInteger(3, "ProfileId");
    EXPECT_TRUE(d.synchronize());
    EXPECT_TRUE(fs::exists(home / "Library/Preferences/com.korvaine.q620test.missinghome.plist"));
    platform::defaults::UseHomeFolder(std::nullopt);
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle("", "");
}

// Without HOME (unset or empty) the home folder is the user's entry in the
// password database, never the file system's root.
TEST(HomeFolder, FromHomeElseFromThePasswordDatabase)
{
    const char* was = std::getenv("HOME");
    const std::string saved = was ? was : "";
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_TRUE(entry && entry->pw_dir);
    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(platform::io::HomeFolder(), "/somewhere/else");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(platform::io::HomeFolder(), entry->pw_dir);
    ::unsetenv("HOME");
    EXPECT_EQ(platform::io::HomeFolder(), entry->pw_dir);
    if (was)
        ::setenv("HOME", saved.c_str(), 1);
}

// With no home folder at all the user defaults live in memory only, say so
// once, and a save reports its failure; nothing goes to the root's
// Library/Preferences.
TEST_F(TempFolder, UserDefaultsWithoutAHomeFolderAreNotPersistentAndSaySo)
{
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test.nohome");
    platform::defaults::UseFolder("");
    platform::defaults::UseHomeFolder(std::string());
    auto& d = NSUserDefaults::standardUserDefaults();
    ::testing::internal::CaptureStderr();
    d.setInteger(3, "ProfileId");
    d.setInteger(4, "ResIndex");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("no home folder"), std::string::npos) << said;
    EXPECT_EQ(said.find("no home folder"), said.rfind("no home folder")) << said;  // once
    EXPECT_EQ(d.integerForKey("ProfileId"), 3);                                    // in memory
    EXPECT_FALSE(d.synchronize());
    EXPECT_FALSE(fs::exists("/Library/Preferences/com.korvaine.q620test.nohome.plist"));
    // With a home folder again the same save succeeds.
    fs::create_directory(dir / "home");
    platform::defaults::UseHomeFolder((dir / "home").string());
    d.setInteger(3, "ProfileId");
    EXPECT_TRUE(d.synchronize());
    EXPECT_TRUE(fs::exists(dir / "home/Library/Preferences/com.korvaine.q620test.nohome.plist"));
    platform::defaults::UseHomeFolder(std::nullopt);
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle("", "");
}

// Removing the domain (a run that ends without saving anything) keeps a file
// that could not be read aside rather than deleting it unseen.
TEST_F(TempFolder, RemovingTheDomainKeepsAnUnreadableFileAside)
{
    platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test");
    fs::create_directories(dir / "prefs");
    const fs::path file = dir / "prefs" / "com.korvaine.q620test.plist";
    const std::string text = "<plist><dict><key>SettingsBackup</key><data>AQID</data>";
    for (bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "read before" : "never read");
        fs::remove(file.string() + ".bad");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        platform::defaults::UseFolder((dir / "prefs").string());
        auto& d = NSUserDefaults::standardUserDefaults();
        if (readFirst) {
            EXPECT_FALSE(d.dataForKey("SettingsBackup").has_value());
        }
        ::testing::internal::CaptureStderr();
        d.removePersistentDomainForName("com.korvaine.q620test");
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(".bad"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(file));
        std::ifstream aside(file.string() + ".bad", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()), text);
    }
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle("", "");
}
