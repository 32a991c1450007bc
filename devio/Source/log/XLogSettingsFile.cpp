/*
 * Reads the logging settings from an XML property list whose root element holds a dictionary. read
 * loads the file with a size limit and turns a missing, unreadable or malformed file into an empty
 * set plus a note. parse walks the dictionary, pairs each key element with the next element and
 * stores scalar values with their type. The typed getters convert on demand: boolValue and
 * integerValue accept any scalar type, while stringValue answers only for real strings.
 */
#include "XLogSettingsFile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/io/Files.h"
#include "platform/io/Xml.h"

namespace devio {

namespace {

// The leading integer of a text, as the preferences store reads a string as a
// number: leading spaces, an optional sign, digits; 0 without digits.
long long leadingInteger(const std::string& text)
{
    errno = 0;
    // Base 10 only, so "0x10" reads as 0; "  -42abc" reads as -42.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // An out-of-range number reads as 0, not as the clamped value strtoll returns.
    return errno == ERANGE ? 0 : value;
}

// A string read as a boolean: leading spaces, an optional sign and zeros, then
// 'Y', 'y', 'T', 't' or a digit 1-9 means true.
bool leadingBoolean(const std::string& text)
{
    // Examples: " -007" reads true, "0" and "" read false, "yes" reads true and "no" reads false.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] == '0')
        ++i;
    if (i >= text.size())
        return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// An array, a dictionary or any other element stays Type::Other.
SettingsFile::Value valueOf(const platform::io::XmlDocument& doc, const rapidxml::xml_node<>* node)
{
    auto nodeText = [&doc](const rapidxml::xml_node<>* n) { return doc.text(n); };
    SettingsFile::Value value;
    const std::string name(node->name(), node->name_size());
    // A boolean is the empty element true or false; its name is the value.
    if (name == "true" || name == "false") {
        value.type = SettingsFile::Type::Boolean;
        value.boolean = name == "true";
    } else if (name == "integer") {
        value.type = SettingsFile::Type::Integer;
        value.integer = leadingInteger(nodeText(node));
    } else if (name == "real") {
        value.type = SettingsFile::Type::Real;
        // Text that is not a number reads as 0.
        value.real = std::strtod(nodeText(node).c_str(), nullptr);
    } else if (name == "string") {
        value.type = SettingsFile::Type::String;
        value.text = nodeText(node);
    }
    return value;
}

}  // namespace

SettingsFile SettingsFile::parse(std::string text, std::string* problem)
{
    SettingsFile result;
    // Every failure returns a new empty set, dropping any pairs already read.
    auto fail = [&](const char* why) {
        if (problem)
            *problem = why;
        return SettingsFile();
    };
    platform::io::XmlDocument doc;
    std::string why;
    if (!doc.parse(std::move(text), &why)) {
        if (problem)
            *problem = why;
        return SettingsFile();
    }
    const rapidxml::xml_node<>* plist = doc.first_node("plist");
    const rapidxml::xml_node<>* dict = plist ? plist->first_node() : nullptr;
    // The first child of plist must be a dict element; anything else fails the whole file.
    if (!dict || std::string(dict->name(), dict->name_size()) != "dict")
        return fail("not a dictionary");
    for (const rapidxml::xml_node<>* node = dict->first_node(); node; node = node->next_sibling()) {
        // Comments and other non-element nodes between entries are skipped.
        if (node->type() != rapidxml::node_element)
            continue;
        if (std::string(node->name(), node->name_size()) != "key")
            return fail("malformed dictionary");
        // The value is the next element after the key; a key with no element after it fails the
        // file.
        const rapidxml::xml_node<>* value = node->next_sibling();
        while (value && value->type() != rapidxml::node_element)
            value = value->next_sibling();
        if (!value)
            return fail("malformed dictionary");
        // A value of a kind no setting reads (an array or a dictionary) leaves
        // that setting at its default, as if the key were absent.
        Value read = valueOf(doc, value);
        // A repeated key keeps the later readable value.
        if (read.type != Type::Other)
            result.values_[doc.text(node)] = std::move(read);
        // Continuing from the value makes the loop's next_sibling step past it, so a value is
        // never checked as a key.
        node = value;
    }
    return result;
}

SettingsFile SettingsFile::read(const std::string& path, std::vector<std::string>* notes)
{
    // An empty path gives an empty set and no note.
    if (path.empty())
        return {};
    std::string text;
    const platform::io::ReadStatus status = platform::io::ReadRegularFile(path, platform::io::kXmlFileLimit, text);
    // A missing file gets its own note wording, which runInit traces at a lower priority than
    // other problems.
    if (status == platform::io::ReadStatus::Missing) {
        if (notes)
            notes->push_back("no settings file " + path);
        return {};
    }
    std::string problem;
    if (status != platform::io::ReadStatus::Ok)
        problem = platform::io::Describe(status);
    // Parsing runs only on a clean read; a parse problem ends up in the same "ignoring" note.
    SettingsFile result = problem.empty() ? parse(std::move(text), &problem) : SettingsFile();
    if (!problem.empty() && notes)
        notes->push_back("ignoring settings file " + path + ": " + problem);
    return result;
}

bool SettingsFile::boolValue(const std::string& key) const
{
    const auto it = values_.find(key);
    if (it == values_.end())
        return false;
    const Value& v = it->second;
    switch (v.type) {
        case Type::Boolean:
            return v.boolean;
        case Type::Integer:
            // Any nonzero number reads true, so integer 2 and real 0.5 both give true.
            return v.integer != 0;
        case Type::Real:
            return v.real != 0;
        case Type::String:
            return leadingBoolean(v.text);
        case Type::Other:
            break;
    }
    return false;
}

long long SettingsFile::integerValue(const std::string& key) const
{
    const auto it = values_.find(key);
    if (it == values_.end())
        return 0;
    const Value& v = it->second;
    switch (v.type) {
        case Type::Boolean:
            return v.boolean ? 1 : 0;
        case Type::Integer:
            return v.integer;
        case Type::Real:
            // Reals outside about ±9.2e18, and NaN, which fails both comparisons, read as 0
            // instead of reaching the cast; other values truncate toward zero, so 2.9 gives 2.
            if (!(v.real > -9.2e18 && v.real < 9.2e18))
                return 0;
            return static_cast<long long>(v.real);
        case Type::String:
            return leadingInteger(v.text);
        case Type::Other:
            break;
    }
    return 0;
}

const std::string* SettingsFile::stringValue(const std::string& key) const
{
    const auto it = values_.find(key);
    // No conversion: a number stored under the key gives null.
    return it != values_.end() && it->second.type == Type::String ? &it->second.text : nullptr;
}

}  // namespace devio
