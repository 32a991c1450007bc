#include "platform/CoreFoundation/CFPropertyList.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <rapidxml/rapidxml.hpp>
#include <sstream>

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<UInt8>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

bool base64Decode(const std::string& text, std::vector<UInt8>& out) {
  uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || std::isspace(static_cast<unsigned char>(c))) continue;
    const char* p = std::strchr(kBase64, c);
    if (p == nullptr || c == '\0') return false;
    v = (v << 6) | static_cast<uint32_t>(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<UInt8>((v >> bits) & 0xFF));
    }
  }
  return true;
}

std::string textOf(const rapidxml::xml_node<>* node) { return std::string(node->value(), node->value_size()); }

CFTypeRef parse(const rapidxml::xml_node<>* node, int depth) {
  if (node == nullptr || depth > 64) return nullptr;
  std::string name(node->name(), node->name_size());
  if (name == "string") return CFStringCreateWithCString(kCFAllocatorDefault, textOf(node).c_str(), kCFStringEncodingUTF8);
  if (name == "integer") {
    std::string t = textOf(node);
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 0);
    if (t.empty() || end == nullptr || *end != '\0') return nullptr;
    int64_t n = v;
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &n);
  }
  if (name == "real") {
    double d = std::strtod(textOf(node).c_str(), nullptr);
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &d);
  }
  if (name == "true") return kCFBooleanTrue;
  if (name == "false") return kCFBooleanFalse;
  if (name == "data") {
    std::vector<UInt8> bytes;
    if (!base64Decode(textOf(node), bytes)) return nullptr;
    return CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
  }
  if (name == "array") {
    CFMutableArrayRef a = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (auto* c = node->first_node(); c != nullptr; c = c->next_sibling()) {
      CFTypeRef v = parse(c, depth + 1);
      if (v == nullptr) {
        CFRelease(a);
        return nullptr;
      }
      CFArrayAppendValue(a, v);
      CFRelease(v);
    }
    return a;
  }
  if (name == "dict") {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (auto* k = node->first_node(); k != nullptr; k = k->next_sibling()) {
      auto* v = k->next_sibling();
      CFTypeRef value = std::string(k->name(), k->name_size()) == "key" ? parse(v, depth + 1) : nullptr;
      if (value == nullptr) {
        CFRelease(d);
        return nullptr;
      }
      CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, textOf(k).c_str(), kCFStringEncodingUTF8);
      CFDictionarySetValue(d, key, value);
      CFRelease(key);
      CFRelease(value);
      k = v;
    }
    return d;
  }
  return nullptr;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool write(std::ostream& out, CFTypeRef v, int indent) {
  std::string pad(static_cast<size_t>(indent), '\t');
  switch (CFGetTypeID(v)) {
    case platform::kTypeString:
      out << pad << "<string>" << escape(platform::toStdString(v)) << "</string>\n";
      return true;
    case platform::kTypeNumber: {
      auto n = static_cast<CFNumberRef>(v);
      if (n->isFloat) out << pad << "<real>" << n->real << "</real>\n";
      else out << pad << "<integer>" << n->integer << "</integer>\n";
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
        if (!write(out, e, indent + 1)) return false;
      out << pad << "</array>\n";
      return true;
    case platform::kTypeDictionary:
      out << pad << "<dict>\n";
      for (auto& [k, e] : static_cast<CFDictionaryRef>(v)->entries) {
        if (CFGetTypeID(k) != platform::kTypeString) return false;
        out << pad << "\t<key>" << escape(platform::toStdString(k)) << "</key>\n";
        if (!write(out, e, indent + 1)) return false;
      }
      out << pad << "</dict>\n";
      return true;
    default:
      return false;
  }
}

}  // namespace

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags,
                                               CFPropertyListFormat* format, void*) {
  if (data == nullptr) return nullptr;
  std::vector<char> text(data->bytes.begin(), data->bytes.end());
  text.push_back('\0');
  rapidxml::xml_document<> doc;
  try {
    doc.parse<rapidxml::parse_default>(text.data());
  } catch (const rapidxml::parse_error&) {
    return nullptr;
  }
  auto* plist = doc.first_node("plist");
  CFTypeRef result = plist ? parse(plist->first_node(), 0) : nullptr;
  if (result != nullptr && format != nullptr) *format = kCFPropertyListXMLFormat_v1_0;
  return result;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef list, CFPropertyListFormat, CFOptionFlags, void*) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n";
  if (!write(out, list, 0)) return nullptr;
  out << "</plist>\n";
  std::string s = out.str();
  return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()));
}

CFPropertyListRef platform::ReadPropertyListFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()));
  CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, 0, nullptr, nullptr);
  CFRelease(data);
  return list;
}

bool platform::WritePropertyListFile(const std::string& path, CFPropertyListRef list) {
  CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, list, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  if (data == nullptr) return false;
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  bool ok = fd >= 0;
  if (ok) {
    const UInt8* p = CFDataGetBytePtr(data);
    size_t left = static_cast<size_t>(CFDataGetLength(data));
    while (ok && left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
  }
  CFRelease(data);
  return ok;
}
