#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/AppKit/NSWorkspace.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSProcessInfo.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace fs = std::filesystem;

namespace {
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/foundation_test_XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};
}  // namespace

TEST(StringsTable, ParsesEntriesEscapesAndComments) {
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

TEST_F(TempFolder, BundleResourcesAndLocalizedTexts) {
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

TEST_F(TempFolder, UserDefaultsPersistPerDomainAndTheDomainCanBeRemoved) {
  platform::bundle::SetMainBundle(dir.string(), "com.korvaine.q620test");
  platform::defaults::UseFolder((dir / "prefs").string());
  auto& d = NSUserDefaults::standardUserDefaults();
  std::vector<uint8_t> profile(4096);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i);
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

TEST(Workspace, NoneRunningByDefaultTerminateAndRecordedLaunches) {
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
  EXPECT_FALSE(ws.launchApplicationAtURL("file:///companion/", NSWorkspaceLaunchAsync | NSWorkspaceLaunchWithoutActivation));
  auto launches = platform::workspace::Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].url, "file:///companion/");
  EXPECT_EQ(launches[0].options, 0x30000u);
  platform::workspace::Reset();
}

TEST(ProcessActivity, BeginAndEnd) {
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
