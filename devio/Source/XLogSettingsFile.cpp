/*
 * Reads a property-list style XML settings file into a map from key to typed value and answers
 * lookups with conversion between types. read loads at most kMaxFileSize bytes and hands the text
 * to parse, which walks the key and value element pairs of the top-level dict and classifies each
 * value by its tag through valueOf. Any structural problem discards the whole file, returning
 * empty settings and reporting the reason as a note. The accessors return 0, false or null for a
 * missing key.
 */
#include "XLogSettingsFile.h"

#include <rapidxml/rapidxml.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace devio {

namespace {

// 1 << 20 is 1048576 bytes.
constexpr std::size_t kMaxFileSize = 1 << 20;

std::string nodeText(const rapidxml::xml_node<>* node) { return std::string(node->value(), node->value_size()); }

// The leading integer of a text, as the preferences store reads a string as a
// number: leading spaces, an optional sign, digits; 0 without digits.
long long leadingInteger(const std::string& text)
{
    // errno is cleared so ERANGE reflects only this call; an overflowing text such as twenty nines
    // gives 0 rather than a clamped limit.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : value;
}

// A string read as a boolean: leading spaces, an optional sign and zeros, then
// 'Y', 'y', 'T', 't' or a digit 1-9 means true.
bool leadingBoolean(const std::string& text)
{
    // Example: " -007" skips the space, the sign and both zeros and reaches '7', so it is true;
    // "0" runs out of characters and is false, as is "no".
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

SettingsFile::Value valueOf(const rapidxml::xml_node<>* node)
{
    SettingsFile::Value value;
    const std::string name(node->name(), node->name_size());
    // These tags carry their value in the tag name itself, with no text.
    if (name == "true" || name == "false") {
        value.type = SettingsFile::Type::Boolean;
        value.boolean = name == "true";
    } else if (name == "integer") {
        value.type = SettingsFile::Type::Integer;
        value.integer = leadingInteger(nodeText(node));
    } else if (name == "real") {
        value.type = SettingsFile::Type::Real;
        // strtod is not checked: text that is not a number yields 0.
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
    // A failure returns fresh empty settings, dropping any entries already gathered into result.
    auto fail = [&](const char* why) {
        if (problem)
            *problem = why;
        return SettingsFile();
    };
    rapidxml::xml_document<> doc;
    try {
        // rapidxml parses in place, writing into the buffer, which is why text is taken by value;
        // nodeText copies every name and value out before doc and text go away.
        doc.parse<rapidxml::parse_default>(text.data());
    } catch (const rapidxml::parse_error&) {
        return fail("malformed");
    }
    const rapidxml::xml_node<>* plist = doc.first_node("plist");
    const rapidxml::xml_node<>* dict = plist ? plist->first_node() : nullptr;
    // The first child of plist must be the dict; any other layout is rejected.
    if (!dict || std::string(dict->name(), dict->name_size()) != "dict")
        return fail("not a dictionary");
    for (const rapidxml::xml_node<>* node = dict->first_node(); node; node = node->next_sibling()) {
        if (node->type() != rapidxml::node_element)
            continue;
        if (std::string(node->name(), node->name_size()) != "key")
            return fail("malformed dictionary");
        // The value is the next element after the key, with non-element nodes between them
        // skipped.
        const rapidxml::xml_node<>* value = node->next_sibling();
        while (value && value->type() != rapidxml::node_element)
            value = value->next_sibling();
        if (!value)
            return fail("malformed dictionary");
        // A repeated key keeps the last value read.
        result.values_[nodeText(node)] = valueOf(value);
        // Continuing from the value makes the next iteration start on the element after it.
        node = value;
    }
    return result;
}

SettingsFile SettingsFile::read(const std::string& path, std::vector<std::string>* notes)
{
    // An empty path means no settings and produces no note.
    if (path.empty())
        return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (notes)
            notes->push_back("no settings file " + path);
        return {};
    }
    std::string text;
    // One byte beyond the limit is read so that oversize shows up: a file of exactly 1048576 bytes
    // is parsed, a longer one reads 1048577 bytes and is refused.
    text.resize(kMaxFileSize + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string problem;
    if (text.size() > kMaxFileSize)
        problem = "too large";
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
    case Type::Boolean: return v.boolean;
    case Type::Integer: return v.integer != 0;
    // A real is true when nonzero, so 0.5 gives true.
    case Type::Real: return v.real != 0;
    case Type::String: return leadingBoolean(v.text);
    case Type::Other: break;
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
    case Type::Boolean: return v.boolean ? 1 : 0;
    case Type::Integer: return v.integer;
    case Type::Real:
        // The bounds sit just inside the long long range and also reject NaN, where both
        // comparisons are false; 1e19 gives 0, 3.9 gives 3 because the cast truncates toward zero.
        if (!(v.real > -9.2e18 && v.real < 9.2e18))
            return 0;
        return static_cast<long long>(v.real);
    case Type::String: return leadingInteger(v.text);
    case Type::Other: break;
    }
    return 0;
}

const std::string* SettingsFile::stringValue(const std::string& key) const
{
    const auto it = values_.find(key);
    // Only a String value yields a pointer; an integer or boolean under the key gives null, not
    // converted text.
    return it != values_.end() && it->second.type == Type::String ? &it->second.text : nullptr;
}

}  // namespace devio
