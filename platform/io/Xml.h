#pragma once
// An XML document read from outside the program: refused before the
// (recursive) parse when it is larger than kXmlFileLimit or nested deeper
// than kXmlDepthLimit, then parsed with the parser's default flags. And the
// start of the documents the program writes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// rapidxml's node pool trips a false maybe-uninitialized warning.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <rapidxml/rapidxml.hpp>
#pragma GCC diagnostic pop

namespace platform::io {

class XmlDocument {
public:
    XmlDocument() = default;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // False with a short reason ("too large", "nested too deeply", "malformed")
    // when the text is refused.
    bool parse(std::string text, std::string* problem = nullptr);
    // The parser's own words on why the last text was malformed ("expected >"),
    // else empty.
    const std::string& parser_message() const { return parser_message_; }
    const rapidxml::xml_node<>* first_node(const char* name) const { return doc_.first_node(name); }

    // The character data of an element. Content of whitespace only, which the
    // parser drops, is kept as it stands.
    std::string text(const rapidxml::xml_node<>* element) const;

private:
    std::string original_;      // the text as read
    std::vector<char> buffer_;  // the parser's copy, changed in place
    std::string parser_message_;
    rapidxml::xml_document<> doc_;
};

// Starts a document that this program writes with its declaration,
// <?xml version="1.0" encoding="utf-8"?>.
void AppendXmlDeclaration(rapidxml::xml_document<>& doc);

// The encoding that an XML document's declaration names, in lower case;
// empty when the document has no declaration or the declaration names none.
// A document that starts with a UTF-16 byte-order mark or a zero byte is
// "utf-16" (its declaration cannot be read as bytes).
std::string DeclaredXmlEncoding(std::string_view text);

// Turns the text of an XML document into UTF-8 in place, from the encoding
// its declaration names: UTF-8 (also when none is named) and US-ASCII, a part
// of it, stay as they are; ISO-8859-1 is converted. The parser reads the text
// as UTF-8 whatever the declaration says. False, with the text unchanged and
// the encoding's name in `encoding`, for any other encoding.
bool XmlTextToUtf8(std::string& text, std::string* encoding = nullptr);

// Makes `value` text that a UTF-8 XML 1.0 document can carry: each byte that
// is not part of a well-formed UTF-8 character, and each character that XML
// 1.0 does not allow (control characters other than tab, line feed and
// carriage return; U+FFFE and U+FFFF), becomes U+FFFD. Returns how many were
// replaced.
std::size_t MakeXmlText(std::string& value);

}  // namespace platform::io
