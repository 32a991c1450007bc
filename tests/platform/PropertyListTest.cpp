/*
 * Tests reading and writing XML property lists through the CoreFoundation-style API.
 * WritePropertyListFile and ReadPropertyListFile round-trip a dictionary holding every value kind
 * the tests use, with the file replaced through a temporary file. The reader returns null for
 * missing, malformed, oversized or too deeply nested input and for a FIFO. ParseText feeds text to
 * CFPropertyListCreateWithData, so several checks cover both the in-memory parser and the file
 * reader. The tests release the CF objects they create or receive.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "TestSupport.h"
#include "platform/CoreFoundation/CFPropertyList.h"

namespace {
class PropertyListFile : public platform_test::TempDirTest {};
// Reads a CFNumber as a signed 64-bit value; the cast is unchecked, so v must be a number.
int64_t IntOf(CFTypeRef v)
{
    // -1 is what comes back if nothing is written into n.
    int64_t n = -1;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
    return n;
}
}  // namespace

TEST_F(PropertyListFile, RoundTripOfEveryValueKindThroughAnAtomicWrite)
{
    // The CFType callbacks retain keys and values, so each value below can be released as soon as
    // it is set.
    auto* dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
    // Stored as a 32-bit number and read back as 64-bit, so the check is on the value, not the
    // width.
    int32_t pid = 0xB020;
    auto n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pid);
    CFDictionarySetValue(dict, CFSTR("aa-bb-cc-dd-ee-ff"), n);
    CFRelease(n);
    // Key and value hold XML's special characters, which the writer must escape and the reader
    // restore.
    CFDictionarySetValue(dict, CFSTR("text <&>"), CFSTR("a < b & c"));
    CFDictionarySetValue(dict, CFSTR("flag"), kCFBooleanTrue);
    std::vector<UInt8> bytes(4096);
    // Byte i is i * 7 modulo 256, e.g. i = 37 gives 259, stored as 3; since 7 and 256 share no
    // factor, every byte value occurs.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<UInt8>(i * 7);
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
    // CFEqual compares the whole tree, including the data bytes and the nested array.
    EXPECT_TRUE(CFEqual(back, dict));
    EXPECT_EQ(IntOf(CFDictionaryGetValue(static_cast<CFDictionaryRef>(back), CFSTR("aa-bb-cc-dd-ee-ff"))), 0xB020);
    CFRelease(back);
    CFRelease(dict);
    // Only the target is left: the temporary file was renamed over it.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir + "/sub"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(PropertyListFile, MissingOrMalformedFilesReadAsNothing)
{
    EXPECT_EQ(platform::ReadPropertyListFile(dir + "/none.plist"), nullptr);
    struct Case {
        const char* text;
    } cases[] = {
        {"not xml at all"},
        {"<plist><dict><key>a</key></dict></plist>"},          // key without value
        {"<plist><dict><integer>1</integer></dict></plist>"},  // value without key
        {"<plist><integer>12x</integer></plist>"},             // not a number
        {"<plist><date>2020</date></plist>"},                  // unknown kind at the top
        {"<other/>"},
    };
    for (auto& c : cases) {
        // Each case overwrites bad.plist, since ofstream truncates by default.
        std::ofstream(dir + "/bad.plist") << c.text;
        EXPECT_EQ(platform::ReadPropertyListFile(dir + "/bad.plist"), nullptr) << c.text;
    }
    // An XML prolog and a version attribute on plist are accepted.
    std::ofstream(dir + "/ok.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                        "<key>ProductVersion</key><string>10.8.5</string></dict></plist>";
    CFPropertyListRef ok = platform::ReadPropertyListFile(dir + "/ok.plist");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(platform::toStdString(CFDictionaryGetValue(static_cast<CFDictionaryRef>(ok), CFSTR("ProductVersion"))),
              "10.8.5");
    CFRelease(ok);
}

namespace {
// Parses text held in memory with no options and no format or error output; the caller owns a
// non-null result.
CFPropertyListRef ParseText(const std::string& text)
{
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                  static_cast<CFIndex>(text.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, 0, nullptr, nullptr);
    CFRelease(data);
    return list;
}
// Wraps levels copies of open, then levels copies of close, in one plist element; e.g. levels 2
// with arrays gives <plist><array><array></array></array></plist>. An empty close leaves every
// element open.
std::string Nested(const char* open, const char* close, int levels)
{
    std::string t = "<plist>";
    for (int i = 0; i < levels; ++i)
        t += open;
    for (int i = 0; i < levels; ++i)
        t += close;
    return t + "</plist>";
}
}  // namespace

// Lists from outside are refused before the recursive parse when they are too
// large or nested too deeply (deep nesting would overflow the stack).
TEST_F(PropertyListFile, OversizedOrDeeplyNestedListsAreRefused)
{
    // <plist><string> is 15 bytes and </string></plist> is 17, so the 1 MiB case is exactly
    // 1,048,576 bytes and is read, while the over-1-MiB case has 1,048,609 and is refused. 100,000
    // unclosed <array> tags of 7 bytes make 700,000 bytes, under the size limit, so only the depth
    // limit can refuse them.
    struct Case {
        const char* what;
        std::string text;
        bool read;
    } cases[] = {
        {"64 levels", Nested("<array>", "</array>", 63), true},  // plist + 63 arrays
        {"65 levels", Nested("<array>", "</array>", 64), false},
        {"700 KB of open elements", Nested("<array>", "", 100000), false},
        {"deep dictionaries", Nested("<dict><key>k</key>", "</dict>", 100000), false},
        {"over 1 MiB", "<plist><string>" + std::string((1 << 20) + 1, 'x') + "</string></plist>", false},
        {"1 MiB", "<plist><string>" + std::string((1 << 20) - 32, 'x') + "</string></plist>", true},
    };
    // Each text goes through the in-memory parser and the file reader, which must agree on the
    // limits.
    for (auto& c : cases) {
        CFPropertyListRef fromData = ParseText(c.text);
        EXPECT_EQ(fromData != nullptr, c.read) << c.what;
        if (fromData != nullptr)
            CFRelease(fromData);
        // Binary and truncating, so the file holds exactly c.text and nothing from the previous
        // case.
        std::ofstream(dir + "/case.plist", std::ios::binary | std::ios::trunc) << c.text;
        CFPropertyListRef fromFile = platform::ReadPropertyListFile(dir + "/case.plist");
        EXPECT_EQ(fromFile != nullptr, c.read) << c.what;
        if (fromFile != nullptr)
            CFRelease(fromFile);
    }
}

TEST_F(PropertyListFile, FifoIsRefusedWithoutBlocking)
{
    const std::string path = dir + "/fifo.plist";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // no writer: a blocking read would never return
    // Starts at Ok so the NotRegular below proves the reader set it.
    platform::io::ReadStatus status = platform::io::ReadStatus::Ok;
    EXPECT_EQ(platform::ReadPropertyListFile(path, &status), nullptr);
    EXPECT_EQ(status, platform::io::ReadStatus::NotRegular);
}

// A dictionary of n keys is built with about n log n key comparisons.
TEST_F(PropertyListFile, LargeDictionaryIsBuiltWithoutQuadraticCost)
{
    constexpr int kKeys = 4000;
    std::string text = "<plist><dict>";
    for (int i = 0; i < kKeys; ++i)
        text += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
    // k7 appears twice, so the count stays at 4000 and the later -7 replaces 7.
    text += "<key>k7</key><integer>-7</integer></dict></plist>";  // a later duplicate wins
    // The counter is per thread, so the difference counts only the key comparisons of this parse.
    const uint64_t before = platform::EqualCallsOnThisThread();
    CFPropertyListRef list = ParseText(text);
    const uint64_t calls = platform::EqualCallsOnThisThread() - before;
    ASSERT_NE(list, nullptr);
    auto dict = static_cast<CFDictionaryRef>(list);
    EXPECT_EQ(CFDictionaryGetCount(dict), kKeys);
    EXPECT_EQ(IntOf(CFDictionaryGetValue(dict, CFSTR("k7"))), -7);
    EXPECT_EQ(IntOf(CFDictionaryGetValue(dict, CFSTR("k3999"))), 3999);
    // The bound is 80,000, while 4000 keys times log2 4000 (about 12) is about 48,000.
    EXPECT_LT(calls, uint64_t{kKeys} * 20);  // n * n / 2 before: 8 million
    CFRelease(list);
}

// Integers are read in decimal only: a leading zero keeps 010 at ten, a sign with zeros gives -42,
// and a 0x prefix is refused. String content is kept exactly, spaces and tabs included, and an
// empty or self-closed string is the empty string.
TEST_F(PropertyListFile, ValuesAsTheFormatHasThem)
{
    struct Case {
        const char* what;
        const char* value;
        std::function<bool(CFTypeRef)> check;
    } cases[] = {
        {"integers are decimal", "<integer>010</integer>", [](CFTypeRef v) { return IntOf(v) == 10; }},
        {"negative", "<integer>-0042</integer>", [](CFTypeRef v) { return IntOf(v) == -42; }},
        {"whitespace-only string is that text", "<string> \t </string>",
         [](CFTypeRef v) { return platform::toStdString(v) == " \t "; }},
        {"one space", "<string> </string>", [](CFTypeRef v) { return platform::toStdString(v) == " "; }},
        {"empty string", "<string></string>", [](CFTypeRef v) { return platform::toStdString(v).empty(); }},
        {"self-closed string", "<string/>", [](CFTypeRef v) { return platform::toStdString(v).empty(); }},
        {"text keeps its spaces", "<string> a </string>",
         [](CFTypeRef v) { return platform::toStdString(v) == " a "; }},
    };
    for (auto& c : cases) {
        // Each value is the only child of plist, so the result is the value itself, not a
        // container.
        CFPropertyListRef v = ParseText(std::string("<plist>") + c.value + "</plist>");
        ASSERT_NE(v, nullptr) << c.what;
        EXPECT_TRUE(c.check(v)) << c.what;
        CFRelease(v);
    }
    EXPECT_EQ(ParseText("<plist><integer>0x10</integer></plist>"), nullptr);
}

// A value of a type the reader does not know is skipped; the rest is kept.
TEST_F(PropertyListFile, UnknownValueTypesAreSkipped)
{
    // The date under key when is dropped together with its key, and the one inside the array is
    // dropped while its neighbours stay; a date at the top level instead makes the whole read
    // null, as the malformed-file cases show.
    CFPropertyListRef list = ParseText(
        "<plist><dict><key>when</key><date>2020-01-01T00:00:00Z</date><key>backup</key><string>kept</string>"
        "<key>list</key><array><integer>1</integer><date>2020-01-01T00:00:00Z</date><integer>2</integer></array>"
        "</dict></plist>");
    ASSERT_NE(list, nullptr);
    auto dict = static_cast<CFDictionaryRef>(list);
    // Two entries remain, backup and list.
    EXPECT_EQ(CFDictionaryGetCount(dict), 2);
    EXPECT_FALSE(CFDictionaryContainsKey(dict, CFSTR("when")));
    EXPECT_EQ(platform::toStdString(CFDictionaryGetValue(dict, CFSTR("backup"))), "kept");
    auto list2 = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("list")));
    ASSERT_NE(list2, nullptr);
    // Integers 1 and 2 remain around the skipped date.
    EXPECT_EQ(CFArrayGetCount(list2), 2);
    CFRelease(list);
}
