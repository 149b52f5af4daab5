// XmlDocument over pugixml. The whole file is parsed once into a DOM that is
// only read afterwards; pugixml's const accessors do not modify the tree, so
// concurrent Find() calls are safe.
//
// Registries are hand-edited and usually indented, so the value of an element
// is the text directly inside it with the surrounding white space (layout,
// not data) removed. A file that declares a GB encoding in its XML
// declaration is converted to UTF-8 before parsing, since pugixml itself
// reads only the Unicode encodings and Latin-1.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <pugixml.hpp>
#include <vector>

#include "platform/files/files.h"
#include "platform/formats/xml_reader.h"
#include "platform/text/text_codec.h"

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
  // Parses `bytes`; fills `load` with why when they are no document.
  bool Parse(std::string bytes, XmlLoad& load) {
    pugi::xml_encoding encoding = pugi::encoding_auto;
    if (IsGbEncoding(DeclaredEncoding(bytes))) {
      bytes = Gb18030ToUtf8(bytes);
      encoding = pugi::encoding_utf8;
    }
    const pugi::xml_parse_result result =
        document_.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, encoding);
    // The parser's offsets count in the text it parsed: the bytes at hand
    // when they are UTF-8, otherwise a conversion not kept.
    if (result.encoding == pugi::encoding_utf8) line_starts_ = LineStarts(bytes);
    if (!result) {
      load.error = result.description();
      // A file without an element stops at its end, which names no place.
      if (result.status != pugi::status_no_document_element) load.line = LineOf(result.offset);
      return false;
    }
    if (!document_.document_element()) {
      load.error = "No document element found";
      return false;
    }
    return true;
  }

  std::optional<std::string> Find(std::string_view element_path) const override {
    try {
      pugi::xml_node node = FindNode(Gb18030ToUtf8(element_path));
      if (!node) return std::nullopt;
      return Utf8ToGb18030(DirectText(node));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  int Line(std::string_view element_path) const override {
    try {
      pugi::xml_node node = FindNode(Gb18030ToUtf8(element_path));
      return node ? LineOf(node.offset_debug()) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

 private:
  static std::vector<size_t> LineStarts(std::string_view text) {
    std::vector<size_t> starts{0};
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
      starts.push_back(at + 1);
    return starts;
  }

  // The 1-based line of a parser offset; 0 when lines are not known.
  int LineOf(ptrdiff_t offset) const {
    if (offset < 0 || line_starts_.empty()) return 0;
    auto after =
        std::upper_bound(line_starts_.begin(), line_starts_.end(), static_cast<size_t>(offset));
    return static_cast<int>(after - line_starts_.begin());
  }

  pugi::xml_node FindNode(std::string_view path) const {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return pugi::xml_node();
    pugi::xml_node node;
    bool first = true;
    while (true) {
      size_t slash = path.find('/');
      std::string step(path.substr(0, slash));
      if (step.empty()) return pugi::xml_node();
      if (first) {
        node = document_.document_element();
        if (step != node.name()) return pugi::xml_node();
        first = false;
      } else if (uint32_t n = Position(step)) {
        node = NthChildElement(node, n);
      } else {
        node = node.child(step.c_str());
      }
      if (!node) return node;
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    return node;
  }

  pugi::xml_document document_;
  std::vector<size_t> line_starts_;  // offset of each line; empty when not known
};

}  // namespace

XmlLoad XmlDocument::Open(std::string_view path) {
  XmlLoad load;
  try {
    std::optional<std::string> bytes = ReadFile(path);
    if (!bytes) {
      load.missing = true;
      load.error = "The file cannot be read";
      return load;
    }
    auto document = std::make_unique<PugiDocument>();
    if (document->Parse(std::move(*bytes), load)) load.document = std::move(document);
  } catch (const std::exception&) {
    load.document.reset();
    load.error = "Out of memory";
  }
  return load;
}

std::unique_ptr<XmlDocument> XmlDocument::Load(std::string_view path) {
  return Open(path).document;
}

}  // namespace zelmor::platform
