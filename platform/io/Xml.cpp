/*
 * Parses XML settings text into a rapidxml document, after refusing text that is too large or
 * nested too deeply, and keeps the original text beside the NUL-terminated copy that the in-place
 * parse writes into. Reading an element's text goes back to the original text when the element's
 * content is only whitespace, which the parse leaves as an empty value. The free functions find
 * the encoding an XML declaration names, turn Latin-1 text into UTF-8 before parsing, and replace
 * bytes that are not well-formed UTF-8 or not allowed in XML with U+FFFD.
 */
#include "platform/io/Xml.h"

#include <cctype>
#include <cstring>

#include "platform/io/Files.h"

namespace platform::io {

// On a refusal the document is cleared and `problem` gets a short reason. parser_message_ keeps
// rapidxml's own message only when the text is malformed.
bool XmlDocument::parse(std::string text, std::string* problem)
{
    parser_message_.clear();
    auto fail = [&](const char* why) {
        if (problem != nullptr)
            *problem = why;
        doc_.clear();
        return false;
    };
    if (text.size() > kXmlFileLimit)
        return fail("too large");
    // Checked before rapidxml's recursive descent, so no parse runs deeper than kXmlDepthLimit.
    if (!XmlNestingWithin(text, kXmlDepthLimit))
        return fail("nested too deeply");
    original_ = std::move(text);
    // rapidxml needs a writable, NUL-terminated buffer. buffer_ is a byte-for-byte copy, so
    // original_ stays intact for text() and shares its offsets.
    buffer_.assign(original_.begin(), original_.end());
    buffer_.push_back('\0');
    try {
        doc_.parse<rapidxml::parse_default>(buffer_.data());
    } catch (const rapidxml::parse_error& e) {
        parser_message_ = e.what();
        return fail("malformed");
    }
    return true;
}

std::string XmlDocument::text(const rapidxml::xml_node<>* element) const
{
    if (element == nullptr)
        return {};
    // An element with a value, children or attributes gives its parsed value as is, even when that
    // value is empty.
    if (element->value_size() != 0 || element->first_node() != nullptr || element->first_attribute() != nullptr)
        return std::string(element->value(), element->value_size());
    // Names are never moved by the in-place parse, so the element's start tag
    // stands at the same place in the original text.
    const char* name = element->name();
    // Only parsed nodes have names inside buffer_. A node built from other strings gets empty
    // text.
    if (name < buffer_.data() || name >= buffer_.data() + buffer_.size())
        return {};
    // Example: "<a>  </a>" has its name at offset 1 with size 1, so i is 2 ('>'), start is 3 and
    // end is 5, and the result is two spaces.
    std::size_t i = static_cast<std::size_t>(name - buffer_.data()) + element->name_size();
    while (i < original_.size() && std::isspace(static_cast<unsigned char>(original_[i])))
        ++i;
    // A '/' here, as in "<a/>" or "<a />", means the element has no content.
    if (i >= original_.size() || original_[i] != '>')
        return {};  // <name/>
    const std::size_t start = i + 1;
    const std::size_t end = original_.find('<', start);
    if (end == std::string::npos)
        return {};
    for (std::size_t k = start; k < end; ++k)
        if (!std::isspace(static_cast<unsigned char>(original_[k])))
            return {};
    return original_.substr(start, end - start);
}

void AppendXmlDeclaration(rapidxml::xml_document<>& doc)
{
    auto* declaration = doc.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(doc.allocate_attribute("version", "1.0"));
    declaration->append_attribute(doc.allocate_attribute("encoding", "utf-8"));
    doc.append_node(declaration);
}

namespace {

// Only XML's four whitespace characters count, unlike std::isspace, which also takes '\v' and
// '\f'.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Appends the UTF-8 form of a code point below 0x10000.
void AppendUtf8(std::string& out, unsigned c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // Example: U+00E9 gives 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9.
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// U+FFFD, the Unicode replacement character.
constexpr unsigned kReplacement = 0xFFFD;

// The length of the well-formed UTF-8 character at `at` (1 to 4) with its
// code point, or 0 when the bytes there are not one.
std::size_t Utf8Character(const std::string& s, std::size_t at, unsigned& code)
{
    // A byte past the end reads as 0, which fails every continuation range, so a truncated
    // sequence gives 0.
    const auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned b0 = byte(at);
    std::size_t length;
    // Narrowed below for E0, ED, F0 and F4, which refuses overlong forms, surrogates and code
    // points above U+10FFFF.
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (b0 < 0x80) {
        code = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0F;
        if (b0 == 0xE0)
            low = 0xA0;  // no overlong form
        if (b0 == 0xED)
            high = 0x9F;  // no surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07;
        if (b0 == 0xF0)
            low = 0x90;
        if (b0 == 0xF4)
            high = 0x8F;  // not above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned b = byte(at + i);
        if (b < (i == 1 ? low : 0x80u) || b > (i == 1 ? high : 0xBFu))
            return 0;
        // Example: E2 82 AC gives 2, then 0x82, then 0x20AC.
        code = code << 6 | (b & 0x3F);
    }
    return length;
}

// Surrogates never reach this check, because Utf8Character already refuses them.
bool XmlAllows(unsigned c)
{
    if (c < 0x20)
        return c == 0x09 || c == 0x0A || c == 0x0D;
    return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

// Returns "utf-16" when a byte-order mark or a NUL in the first two bytes shows the text is
// UTF-16. Otherwise it returns the declaration's encoding in lower case, or empty when there is
// none or it is malformed.
std::string DeclaredXmlEncoding(std::string_view t)
{
    if (t.size() >= 2 && ((t[0] == '\xFF' && t[1] == '\xFE') || (t[0] == '\xFE' && t[1] == '\xFF')))
        return "utf-16";
    if (!t.empty() && t[0] == '\0')
        return "utf-16";
    if (t.size() >= 2 && t[1] == '\0')
        return "utf-16";
    if (t.substr(0, 3) == "\xEF\xBB\xBF")
        t.remove_prefix(3);
    // The whitespace after "<?xml" keeps a name such as "<?xml-stylesheet" from counting.
    if (t.substr(0, 5) != "<?xml" || t.size() < 6 || !IsSpace(t[5]))
        return {};
    const std::size_t end = t.find("?>");
    const std::string_view declaration = t.substr(5, end == std::string_view::npos ? std::string_view::npos : end - 5);
    // Its pseudo-attributes: name, optional spaces, '=', optional spaces, a quoted value.
    std::size_t i = 0;
    while (i < declaration.size()) {
        while (i < declaration.size() && IsSpace(declaration[i]))
            ++i;
        const std::size_t nameStart = i;
        while (i < declaration.size() && !IsSpace(declaration[i]) && declaration[i] != '=')
            ++i;
        const std::string_view name = declaration.substr(nameStart, i - nameStart);
        while (i < declaration.size() && IsSpace(declaration[i]))
            ++i;
        // Any pseudo-attribute that does not fit the form ends the scan with an empty result.
        if (name.empty() || i >= declaration.size() || declaration[i] != '=')
            return {};
        ++i;
        while (i < declaration.size() && IsSpace(declaration[i]))
            ++i;
        if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
            return {};
        const char quote = declaration[i++];
        const std::size_t close = declaration.find(quote, i);
        if (close == std::string_view::npos)
            return {};
        // Example: encoding='UTF-8' gives "utf-8".
        if (name == "encoding")
            return Lower(declaration.substr(i, close - i));
        i = close + 1;
    }
    return {};
}

// No declared encoding and the UTF-8 or ASCII names leave the text as it is. Any other name except
// the Latin-1 ones, UTF-16 included, returns false and leaves the text untouched.
bool XmlTextToUtf8(std::string& text, std::string* encoding)
{
    const std::string named = DeclaredXmlEncoding(text);
    if (encoding != nullptr)
        *encoding = named;
    if (named.empty() || named == "utf-8" || named == "utf8" || named == "us-ascii" || named == "ascii")
        return true;
    if (named == "iso-8859-1" || named == "iso8859-1" || named == "iso_8859-1" || named == "latin-1" ||
        named == "latin1" || named == "l1") {
        std::string out;
        out.reserve(text.size() + text.size() / 8);
        // Each Latin-1 byte is its own code point, so 0xE9 becomes C3 A9. The declaration itself
        // is left naming Latin-1.
        for (char c : text)
            AppendUtf8(out, static_cast<unsigned char>(c));
        text = std::move(out);
        return true;
    }
    return false;
}

// Returns the number of replacements. `value` is rewritten only when at least one was made.
std::size_t MakeXmlText(std::string& value)
{
    std::size_t replaced = 0;
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        unsigned code = 0;
        const std::size_t length = Utf8Character(value, i, code);
        if (length != 0 && XmlAllows(code)) {
            out.append(value, i, length);
            i += length;
        } else {
            AppendUtf8(out, kReplacement);
            ++replaced;
            // A disallowed character is replaced whole, while an ill-formed byte is replaced one
            // at a time. Example: "A\x01\xC3" becomes "A", then U+FFFD twice, and 2 is returned.
            i += length != 0 ? length : 1;
        }
    }
    if (replaced != 0)
        value = std::move(out);
    return replaced;
}

}  // namespace platform::io
