#include "platform/io/Xml.h"

#include <cctype>
#include <cstring>

#include "platform/io/Files.h"

namespace platform::io {

bool XmlDocument::parse(std::string text, std::string* problem) {
  parser_message_.clear();
  auto fail = [&](const char* why) {
    if (problem != nullptr) *problem = why;
    doc_.clear();
    return false;
  };
  if (text.size() > kXmlFileLimit) return fail("too large");
  if (!XmlNestingWithin(text, kXmlDepthLimit)) return fail("nested too deeply");
  original_ = std::move(text);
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

std::string XmlDocument::text(const rapidxml::xml_node<>* element) const {
  if (element == nullptr) return {};
  if (element->value_size() != 0 || element->first_node() != nullptr || element->first_attribute() != nullptr)
    return std::string(element->value(), element->value_size());
  // Names are never moved by the in-place parse, so the element's start tag
  // stands at the same place in the original text.
  const char* name = element->name();
  if (name < buffer_.data() || name >= buffer_.data() + buffer_.size()) return {};
  std::size_t i = static_cast<std::size_t>(name - buffer_.data()) + element->name_size();
  while (i < original_.size() && std::isspace(static_cast<unsigned char>(original_[i]))) ++i;
  if (i >= original_.size() || original_[i] != '>') return {};  // <name/>
  const std::size_t start = i + 1;
  const std::size_t end = original_.find('<', start);
  if (end == std::string::npos) return {};
  for (std::size_t k = start; k < end; ++k)
    if (!std::isspace(static_cast<unsigned char>(original_[k]))) return {};
  return original_.substr(start, end - start);
}

void AppendXmlDeclaration(rapidxml::xml_document<>& doc) {
  auto* declaration = doc.allocate_node(rapidxml::node_declaration);
  declaration->append_attribute(doc.allocate_attribute("version", "1.0"));
  declaration->append_attribute(doc.allocate_attribute("encoding", "utf-8"));
  doc.append_node(declaration);
}

}  // namespace platform::io
