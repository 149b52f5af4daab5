// XmlDocument over pugixml. The whole file is parsed once into a DOM that is
// only read afterwards; pugixml's const accessors do not modify the tree, so
// concurrent Find() calls are safe.
//
// Registries are hand-edited and usually indented, so the value of an element
// is the text directly inside it with the surrounding white space (layout,
// not data) removed. A file that declares a GB encoding in its XML
// declaration is converted to UTF-8 before parsing, since pugixml itself
// reads only the Unicode encodings and Latin-1.
#include <cstdint>
#include <exception>
#include <pugixml.hpp>

#include "platform/files.h"
#include "platform/text_codec.h"
#include "platform/xml_reader.h"

namespace zelmor::platform {

namespace {

// Positions beyond this are not children of any registry; the cap keeps the
// "@n" parse from overflowing.
constexpr uint32_t kMaxPosition = 1'000'000;

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The encoding named by the XML declaration at the start of `bytes`, or empty.
std::string_view DeclaredEncoding(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml") return {};
  std::string_view declaration = bytes.substr(0, bytes.find("?>"));
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  at = declaration.find_first_of("\"'", at);
  if (at == std::string_view::npos) return {};
  size_t end = declaration.find(declaration[at], at + 1);
  if (end == std::string_view::npos) return {};
  return declaration.substr(at + 1, end - at - 1);
}

bool IsGbEncoding(std::string_view name) {
  for (std::string_view gb : {"gb18030", "gbk", "gb2312", "x-gbk", "cp936", "windows-936"})
    if (EqualsIgnoreCase(name, gb)) return true;
  return false;
}

// "@n" with n >= 1: the position n; otherwise 0.
uint32_t Position(std::string_view step) {
  if (step.size() < 2 || step.front() != '@') return 0;
  uint32_t n = 0;
  for (char c : step.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > kMaxPosition) return 0;
  }
  return n;
}

pugi::xml_node NthChildElement(pugi::xml_node parent, uint32_t n) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && --n == 0) return child;
  }
  return pugi::xml_node();
}

std::string DirectText(pugi::xml_node element) {
  std::string text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsXmlSpace(text[begin])) ++begin;
  while (end > begin && IsXmlSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

class PugiDocument : public XmlDocument {
 public:
  bool Parse(std::string bytes) {
    pugi::xml_encoding encoding = pugi::encoding_auto;
    if (IsGbEncoding(DeclaredEncoding(bytes))) {
      bytes = Gb18030ToUtf8(bytes);
      encoding = pugi::encoding_utf8;
    }
    pugi::xml_parse_result result =
        document_.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, encoding);
    return result && document_.document_element();
  }

  std::optional<std::string> Find(std::string_view element_path) const override {
    try {
      return FindUtf8(Gb18030ToUtf8(element_path));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  std::optional<std::string> FindUtf8(std::string_view path) const {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    pugi::xml_node node;
    bool first = true;
    while (true) {
      size_t slash = path.find('/');
      std::string step(path.substr(0, slash));
      if (step.empty()) return std::nullopt;
      if (first) {
        node = document_.document_element();
        if (step != node.name()) return std::nullopt;
        first = false;
      } else if (uint32_t n = Position(step)) {
        node = NthChildElement(node, n);
      } else {
        node = node.child(step.c_str());
      }
      if (!node) return std::nullopt;
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    return Utf8ToGb18030(DirectText(node));
  }

  pugi::xml_document document_;
};

}  // namespace

std::unique_ptr<XmlDocument> XmlDocument::Load(std::string_view path) {
  try {
    std::optional<std::string> bytes = ReadFile(path);
    if (!bytes) return nullptr;
    auto document = std::make_unique<PugiDocument>();
    if (!document->Parse(std::move(*bytes))) return nullptr;
    return document;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace zelmor::platform
