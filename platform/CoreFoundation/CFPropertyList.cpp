/*
 * Reads and writes XML property lists: the reader walks a parsed XML tree recursively and builds
 * strings, 64-bit integers, doubles, booleans, data, arrays and dictionaries; the writer walks the
 * value tree the other way and emits tab-indented XML. The file helpers join the two sides to
 * disk: reading goes file text, then data object, then parse; writing goes serialise, then an
 * atomic file write. Values are reference counted, and each parse step hands its new reference to
 * the container that holds it, or releases it on failure.
 */
#include "platform/CoreFoundation/CFPropertyList.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>

#include "platform/io/Files.h"
#include "platform/io/Xml.h"

namespace {

// The standard base64 alphabet; the index of a character in it is that character's 6-bit value.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each group of up to three bytes into 24 bits and emits four characters, padding with '='.
// Example: the single byte 0x4D gives v = 0x4D0000, indices 19 and 16, so "TQ==".
std::string base64Encode(const std::vector<UInt8>& bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= bytes[i + 1] << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
    }
    return out;
}

// Accumulates 6 bits per character and emits a byte whenever 8 are pending, so at most 12 bits are
// ever pending. Example: "TQ==" gives T=19, then Q=16, so v=1232 with 12 bits and (1232>>4)&0xFF =
// 77. Padding and whitespace are skipped wherever they appear, and leftover bits under 8 are
// dropped.
bool base64Decode(const std::string& text, std::vector<UInt8>& out)
{
    uint32_t v = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || std::isspace(static_cast<unsigned char>(c)))
            continue;
        const char* p = std::strchr(kBase64, c);
        // strchr also finds the string's own terminator when c is NUL, so that case is rejected
        // separately.
        if (p == nullptr || c == '\0')
            return false;
        v = (v << 6) | static_cast<uint32_t>(p - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<UInt8>((v >> bits) & 0xFF));
        }
    }
    return true;
}

// A real as the shortest text that reads back as the same number (a
// property list is rewritten whole at every change: a real written rounded
// would lose digits at every unrelated change). The format's reals are
// decimal numbers; infinities and NaN are written as "inf", "-inf" and
// "nan", which readReal takes back.
std::string realText(double real)
{
    char text[32];  // the longest: "-2.2250738585072014e-308"
    // to_chars with no format gives the shortest text that reads back to the same double.
    const auto written = std::to_chars(text, text + sizeof text, real);
    return std::string(text, written.ptr);
}

// A real's text as strtod reads it, whatever the program's locale (a
// decimal comma would otherwise cut "1.5" to 1).
double readReal(const std::string& text)
{
    // Built once and shared by every thread; when newlocale fails this falls back to strtod in the
    // current locale. Any text after the number is ignored.
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return c ? ::strtod_l(text.c_str(), nullptr, c) : std::strtod(text.c_str(), nullptr);
}

// A value element the reader has no type for (a date, for instance): it is
// skipped inside a container rather than spoiling the whole list.
bool knownType(const rapidxml::xml_node<>* node)
{
    static const char* const kNames[] = {"string", "integer", "real", "true", "false", "data", "array", "dict"};
    const std::string_view name(node->name(), node->name_size());
    for (const char* known : kNames)
        if (name == known)
            return true;
    return false;
}

// Skips text, comment and other non-element siblings; returns null at the end of the list.
const rapidxml::xml_node<>* nextElement(const rapidxml::xml_node<>* node)
{
    while (node != nullptr && node->type() != rapidxml::node_element)
        node = node->next_sibling();
    return node;
}

// Returns a new reference, or null for a missing node, an unknown element, bad content or nesting
// past depth 64. Any null child fails the whole parent container, so one bad leaf gives a null
// result for the whole list.
CFTypeRef parse(const platform::io::XmlDocument& doc, const rapidxml::xml_node<>* node, int depth)
{
    if (node == nullptr || depth > 64)
        return nullptr;
    std::string name(node->name(), node->name_size());
    if (name == "string")
        return CFStringCreateWithCString(kCFAllocatorDefault, doc.text(node).c_str(), kCFStringEncodingUTF8);
    if (name == "integer") {
        // Decimal, as the format has it: a leading zero is no octal prefix.
        std::string t = doc.text(node);
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(t.c_str(), &end, 10);
        // Rejects empty text, trailing characters such as "12abc", and values outside long long;
        // strtoll does accept leading whitespace.
        if (t.empty() || end == nullptr || *end != '\0' || errno == ERANGE)
            return nullptr;
        int64_t n = v;
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &n);
    }
    if (name == "real") {
        double d = readReal(doc.text(node));
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &d);
    }
    if (name == "true")
        return kCFBooleanTrue;
    if (name == "false")
        return kCFBooleanFalse;
    if (name == "data") {
        std::vector<UInt8> bytes;
        if (!base64Decode(doc.text(node), bytes))
            return nullptr;
        return CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
    }
    if (name == "array") {
        CFMutableArrayRef a = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
        // Elements with no known type are skipped, but a known element that fails to parse
        // discards the whole array.
        for (auto* c = nextElement(node->first_node()); c != nullptr; c = nextElement(c->next_sibling())) {
            if (!knownType(c))
                continue;
            CFTypeRef v = parse(doc, c, depth + 1);
            if (v == nullptr) {
                CFRelease(a);
                return nullptr;
            }
            CFArrayAppendValue(a, v);
            // The array now holds its own reference to v, so the one from parse is dropped.
            CFRelease(v);
        }
        return a;
    }
    if (name == "dict") {
        // Entries are collected with an index by key, so that n keys cost
        // n log n; a later duplicate key replaces the earlier value.
        auto* d = static_cast<__CFDictionary*>(CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        std::map<std::string, size_t> positions;
        for (auto* k = nextElement(node->first_node()); k != nullptr; k = nextElement(k->next_sibling())) {
            const rapidxml::xml_node<>* key = k;
            // Keys and values alternate: each element must be <key> followed by a value element,
            // otherwise the whole dictionary fails.
            auto* v = nextElement(k->next_sibling());
            if (std::string_view(k->name(), k->name_size()) != "key" || v == nullptr) {
                CFRelease(d);
                return nullptr;
            }
            // The cursor is moved onto the value, so the next round starts after it; a skipped
            // value of unknown type takes its key with it.
            k = v;
            if (!knownType(v))
                continue;
            CFTypeRef value = parse(doc, v, depth + 1);
            if (value == nullptr) {
                CFRelease(d);
                return nullptr;
            }
            std::string keyText = doc.text(key);
            // Entries are written straight into the vector, and the new key string and the parsed
            // value hand over their references without a retain. Example: keys a=1 and then a=2
            // give one entry, a=2, at position 0, with the first value released.
            auto [at, added] = positions.try_emplace(keyText, d->entries.size());
            if (added) {
                d->entries.emplace_back(
                    CFStringCreateWithCString(kCFAllocatorDefault, keyText.c_str(), kCFStringEncodingUTF8), value);
            } else {
                CFRelease(d->entries[at->second].second);
                d->entries[at->second].second = value;
            }
        }
        return d;
    }
    return nullptr;
}

// Only &, < and > are replaced, which is enough for element text. Quotes are never written inside
// attributes here.
std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Writes v at the given tab depth and returns false for a type with no XML form (a set, a run loop
// and so on) or for a dictionary key that is not a string. The caller then discards everything
// already written.
bool write(std::ostream& out, CFTypeRef v, int indent)
{
    std::string pad(static_cast<size_t>(indent), '\t');
    switch (CFGetTypeID(v)) {
        case platform::kTypeString:
            out << pad << "<string>" << escape(platform::toStdString(v)) << "</string>\n";
            return true;
        case platform::kTypeNumber: {
            auto n = static_cast<CFNumberRef>(v);
            if (n->isFloat)
                out << pad << "<real>" << realText(n->real) << "</real>\n";
            else
                out << pad << "<integer>" << n->integer << "</integer>\n";
            return true;
        }
        case platform::kTypeBoolean:
            out << pad << (CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? "<true/>" : "<false/>") << "\n";
            return true;
        case platform::kTypeData:
            out << pad << "<data>" << base64Encode(static_cast<CFDataRef>(v)->bytes) << "</data>\n";
            return true;
        case platform::kTypeArray:
            out << pad << "<array>\n";
            for (auto e : static_cast<CFArrayRef>(v)->values)
                if (!write(out, e, indent + 1))
                    return false;
            out << pad << "</array>\n";
            return true;
        case platform::kTypeDictionary:
            out << pad << "<dict>\n";
            for (auto& [k, e] : static_cast<CFDictionaryRef>(v)->entries) {
                if (CFGetTypeID(k) != platform::kTypeString)
                    return false;
                out << pad << "\t<key>" << escape(platform::toStdString(k)) << "</key>\n";
                if (!write(out, e, indent + 1))
                    return false;
            }
            out << pad << "</dict>\n";
            return true;
        default:
            return false;
    }
}

}  // namespace

// The options and error arguments are not used. The root element must be <plist>, and its first
// child element is the value.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags,
                                               CFPropertyListFormat* format, void*)
{
    if (data == nullptr)
        return nullptr;
    platform::io::XmlDocument doc;
    if (!doc.parse(std::string(data->bytes.begin(), data->bytes.end())))
        return nullptr;
    auto* plist = doc.first_node("plist");
    CFTypeRef result = plist ? parse(doc, nextElement(plist->first_node()), 0) : nullptr;
    // format is written only when a value was produced.
    if (result != nullptr && format != nullptr)
        *format = kCFPropertyListXMLFormat_v1_0;
    return result;
}

// The requested format is ignored: the output is always XML with the standard header.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef list, CFPropertyListFormat, CFOptionFlags, void*)
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n";
    if (!write(out, list, 0))
        return nullptr;
    out << "</plist>\n";
    std::string s = out.str();
    return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()));
}

// A file that reads fine but does not parse still reports Ok through status and returns null.
CFPropertyListRef platform::ReadPropertyListFile(const std::string& path, io::ReadStatus* status)
{
    std::string text;
    const io::ReadStatus read = io::ReadRegularFile(path, io::kXmlFileLimit, text);
    if (status != nullptr)
        *status = read;
    if (read != io::ReadStatus::Ok)
        return nullptr;
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                  static_cast<CFIndex>(text.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, 0, nullptr, nullptr);
    // The parse result holds its own objects, so the temporary data object can be dropped at once.
    CFRelease(data);
    return list;
}

bool platform::WritePropertyListFile(const std::string& path, CFPropertyListRef list)
{
    CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, list, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (data == nullptr)
        return false;
    const bool ok =
        io::WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                                                       static_cast<size_t>(CFDataGetLength(data))));
    CFRelease(data);
    return ok;
}
