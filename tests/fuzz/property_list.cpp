// XML property lists, as each reader takes them: the platform reader (and
// its writer: a list it read, written and read again, is the same list, and
// written again the same text), the user-defaults store (the values asked for
// are the domain file's, and a set writes the domain back with every other
// value as it was), and the device library's logging settings (each value of
// a well-formed settings file reads as it stands there, and the logger takes
// its settings from them). The first byte chooses the reader, or (mode 3) a
// list the harness writes from known values, which the platform reader must
// give exactly, and give again from what its writer wrote (a reader and a
// writer that lose the same value agree with each other: only known values
// show the loss).
//
// Mode 3's input, after the first byte, is a value: a byte whose low nibble
// is its type (string, integer, real, true, false, data, array, dictionary,
// by the nibble modulo 8) and whose high nibble chooses among the text forms
// the format allows (an empty element written <x/> or <x></x>, characters
// as they are or as references, integers with leading zeros, reals in their
// shortest or 17 digits, data broken by white space, an element of a type
// the reader skips, a comment), then its contents: a string's or a key's
// length and its characters (indexes into kCharacters), an integer's or a
// real's bytes, data's length and bytes, an array's or a dictionary's count
// and its entries (a dictionary's key before each value; a later duplicate
// key replaces the earlier value in its place, as the reader does). Once the
// input is used up every byte is 0: an empty string, or an empty container.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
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

// The characters of mode 3's strings and keys: letters, digits, white space,
// the characters XML escapes (each also as it may stand unescaped), and
// characters of two and three UTF-8 bytes (also as references); each as it
// is and as the text carries it.
struct Character {
    const char* text;
    const char* inFile;
};
constexpr Character kCharacters[] = {{"a", "a"},
                                     {"Z", "Z"},
                                     {"0", "0"},
                                     {" ", " "},
                                     {"\t", "\t"},
                                     {"\n", "\n"},
                                     {"&", "&amp;"},
                                     {"<", "&lt;"},
                                     {">", "&gt;"},
                                     {">", ">"},
                                     {"\"", "&quot;"},
                                     {"\"", "\""},
                                     {"'", "&apos;"},
                                     {"\xc3\xa9", "\xc3\xa9"},
                                     {"\xe2\x82\xac", "&#x20AC;"},
                                     {"\xe2\x82\xac", "&#8364;"}};

// Mode 3's input, byte by byte; 0 once it is used up.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t bytes(std::size_t count)
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = value << 8 | next();
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

// A value mode 3 built: the list itself and its text.
struct Built {
    CFTypeRef value;  // owned
    std::string text;
};

// A string's or a key's characters, as they are and as the text carries them.
std::pair<std::string, std::string> characters(Cursor& in, std::size_t count)
{
    std::pair<std::string, std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        const Character& c = kCharacters[in.next() % std::size(kCharacters)];
        out.first += c.text;
        out.second += c.inFile;
    }
    return out;
}

CFStringRef stringOf(const std::string& text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

std::string base64(const std::vector<std::uint8_t>& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// What the reader skips inside a container: an element of a type it does not know.
const char* const kSkipped = "<date>2026-01-02T03:04:05Z</date>";
// Containers nest this deep at most (the reader takes far deeper ones).
constexpr int kDepth = 6;

Built build(Cursor& in, int depth)
{
    const std::uint8_t head = in.next();
    const unsigned form = head >> 4;
    switch (head & 7) {
        case 0: {  // a string, empty in half its forms
            const std::size_t length = (form & 1) ? 0 : in.next() % 12;
            const auto [text, inFile] = characters(in, length);
            const std::string element = inFile.empty() && (form & 2) ? "<string/>" : "<string>" + inFile + "</string>";
            return {stringOf(text), element};
        }
        case 1: {  // an integer of 1, 2 or 8 bytes, signed
            const std::size_t size = (form & 6) == 0 ? 8 : (form & 4) ? 2 : 1;
            std::uint64_t bits = in.bytes(size);
            if (size < 8 && (bits >> (8 * size - 1)) != 0)
                bits |= ~std::uint64_t(0) << (8 * size);  // its sign
            std::int64_t value;
            std::memcpy(&value, &bits, sizeof value);
            std::string digits = std::to_string(value);
            if (form & 1)  // leading zeros: decimal still
                digits.insert(value < 0 ? 1 : 0, "00");
            return {CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value),
                    "<integer>" + digits + "</integer>"};
        }
        case 2: {  // a real: any 8 bytes, or a small fraction
            double value;
            if (form & 2) {
                const std::uint64_t bits = in.bytes(8);
                std::memcpy(&value, &bits, sizeof value);
            } else {
                value = (static_cast<std::int8_t>(in.next())) / 8.0;
            }
            char digits[64];
            if (form & 1) {
                std::snprintf(digits, sizeof digits, "%.17g", value);
            } else {
                const auto end = std::to_chars(digits, digits + sizeof digits - 1, value).ptr;
                *end = 0;
            }
            return {CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &value),
                    std::string("<real>") + digits + "</real>"};
        }
        case 3:
        case 4: {
            const bool value = (head & 7) == 3;
            const char* name = value ? "true" : "false";
            return {value ? kCFBooleanTrue : kCFBooleanFalse,
                    (form & 1) ? std::string("<") + name + "></" + name + ">" : std::string("<") + name + "/>"};
        }
        case 5: {  // data, its text broken by white space in some forms
            std::vector<std::uint8_t> bytes(in.next() % 20);
            for (auto& b : bytes)
                b = in.next();
            std::string text = base64(bytes);
            if (form & 1)
                for (std::size_t at = 8; at < text.size(); at += 10)
                    text.insert(at, "\n\t");
            const std::string element = text.empty() && (form & 2) ? "<data/>" : "<data>" + text + "</data>";
            return {CFDataCreate(kCFAllocatorDefault, bytes.data(), CFIndex(bytes.size())), element};
        }
        case 6: {
            const std::size_t count = depth < kDepth ? in.next() % 8 : 0;
            CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
            const char* space = (form & 2) ? "\n\t" : "";
            std::string text = "<array>";
            if (form & 4)
                text += space + std::string(kSkipped);
            for (std::size_t i = 0; i < count; ++i) {
                Built entry = build(in, depth + 1);
                CFArrayAppendValue(array, entry.value);
                CFRelease(entry.value);
                text += space + entry.text;
            }
            if (form & 8)
                text += "<!-- a comment -->";
            text += std::string(space) + "</array>";
            return {array, count == 0 && (form & 1) && !(form & 12) ? "<array/>" : text};
        }
        default: {
            const std::size_t count = depth < kDepth ? in.next() % 8 : 0;
            CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
                kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            const char* space = (form & 2) ? "\n\t" : "";
            std::string text = "<dict>";
            for (std::size_t i = 0; i < count; ++i) {
                const auto [key, keyInFile] = characters(in, in.next() % 6);
                text += std::string(space) + "<key>" + keyInFile + "</key>" + space;
                if ((form & 4) && i == 0) {  // an entry the reader skips
                    text += std::string(kSkipped) + space + "<key>" + keyInFile + "</key>" + space;
                }
                Built entry = build(in, depth + 1);
                CFStringRef k = stringOf(key);
                CFDictionarySetValue(dictionary, k, entry.value);
                CFRelease(k);
                CFRelease(entry.value);
                text += entry.text;
            }
            if (form & 8)
                text += "<!-- a comment -->";
            text += std::string(space) + "</dict>";
            return {dictionary, count == 0 && (form & 1) && !(form & 12) ? "<dict/>" : text};
        }
    }
}

// Mode 3: a list from known values. The platform reader gives exactly those
// values, and gives them again from what its writer wrote.
void knownValues(const std::uint8_t* data, std::size_t size)
{
    Cursor in(data, size);
    const bool declared = (in.next() & 1) != 0;
    Built built = build(in, 0);
    const std::string text = std::string(declared ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "") +
                             "<plist version=\"1.0\">\n" + built.text + "\n</plist>\n";
    CFPropertyListRef list = read(text);
    if (!list)
        fuzz::Fail("the platform refused a well-formed list: %.200s", text.c_str());
    std::string d = difference(built.value, list, "list");
    if (!d.empty())
        fuzz::Fail("the platform read another list than the text's: %s (the text: %.300s)", d.c_str(), text.c_str());
    const std::string once = written(list);
    CFRelease(list);
    if (once.empty())
        fuzz::Fail("the platform could not write the list it read");
    CFPropertyListRef again = read(once);
    if (!again)
        fuzz::Fail("the platform cannot read the list it wrote");
    d = difference(built.value, again, "list");
    CFRelease(again);
    CFRelease(built.value);
    if (!d.empty())
        fuzz::Fail("the list the platform wrote reads back as another list than the text's: %s", d.c_str());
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
    switch (data[0] % 4) {
        case 0:
            platformReader(text);
            break;
        case 1:
            userDefaults(text);
            break;
        case 2:
            logSettings(text);
            break;
        case 3:
            knownValues(data + 1, size - 1);
            break;
    }
    return 0;
}
