#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/CoreFoundation/CFPropertyList.h"

namespace {
class PropertyListFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plist_test_XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};
int64_t IntOf(CFTypeRef v) {
  int64_t n = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
  return n;
}
}  // namespace

TEST_F(PropertyListFile, RoundTripOfEveryValueKindThroughAnAtomicWrite) {
  auto* dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  int32_t pid = 0xB020;
  auto n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pid);
  CFDictionarySetValue(dict, CFSTR("aa-bb-cc-dd-ee-ff"), n);
  CFRelease(n);
  CFDictionarySetValue(dict, CFSTR("text <&>"), CFSTR("a < b & c"));
  CFDictionarySetValue(dict, CFSTR("flag"), kCFBooleanTrue);
  std::vector<UInt8> bytes(4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<UInt8>(i * 7);
  auto data = CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
  CFDictionarySetValue(dict, CFSTR("ProfileData"), data);
  CFRelease(data);
  auto arr = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(arr, CFSTR("x"));
  CFDictionarySetValue(dict, CFSTR("list"), arr);
  CFRelease(arr);

  std::string path = dir + "/sub/ble_pids.xml";  // the parent folder is created
  ASSERT_TRUE(platform::WritePropertyListFile(path, dict));
  CFPropertyListRef back = platform::ReadPropertyListFile(path);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(CFEqual(back, dict));
  EXPECT_EQ(IntOf(CFDictionaryGetValue(static_cast<CFDictionaryRef>(back), CFSTR("aa-bb-cc-dd-ee-ff"))), 0xB020);
  CFRelease(back);
  CFRelease(dict);
  // Only the target is left: the temporary file was renamed over it.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir + "/sub")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(PropertyListFile, MissingOrMalformedFilesReadAsNothing) {
  EXPECT_EQ(platform::ReadPropertyListFile(dir + "/none.plist"), nullptr);
  struct Case {
    const char* text;
  } cases[] = {
      {"not xml at all"},
      {"<plist><dict><key>a</key></dict></plist>"},             // key without value
      {"<plist><dict><integer>1</integer></dict></plist>"},     // value without key
      {"<plist><integer>12x</integer></plist>"},                // not a number
      {"<plist><date>2020</date></plist>"},                       // unknown kind at the top
      {"<other/>"},
  };
  for (auto& c : cases) {
    std::ofstream(dir + "/bad.plist") << c.text;
    EXPECT_EQ(platform::ReadPropertyListFile(dir + "/bad.plist"), nullptr) << c.text;
  }
  std::ofstream(dir + "/ok.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                      "<key>ProductVersion</key><string>10.8.5</string></dict></plist>";
  CFPropertyListRef ok = platform::ReadPropertyListFile(dir + "/ok.plist");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(platform::toStdString(CFDictionaryGetValue(static_cast<CFDictionaryRef>(ok), CFSTR("ProductVersion"))),
            "10.8.5");
  CFRelease(ok);
}
