#pragma once
// An XML document read from outside the program: refused before the
// (recursive) parse when it is larger than kXmlFileLimit or nested deeper
// than kXmlDepthLimit, then parsed with the parser's default flags. And the
// start of the documents the program writes.
#include <string>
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
  std::string original_;     // the text as read
  std::vector<char> buffer_; // the parser's copy, changed in place
  std::string parser_message_;
  rapidxml::xml_document<> doc_;
};

// Starts a document that this program writes with its declaration,
// <?xml version="1.0" encoding="utf-8"?>.
void AppendXmlDeclaration(rapidxml::xml_document<>& doc);

}  // namespace platform::io
