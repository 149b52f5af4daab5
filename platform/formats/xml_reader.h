// XML registry reader with element paths. A path is element names separated
// by "/": the first step must equal the root element's name, each further
// step selects the first child of that name, a step "@n" selects the n-th
// child element (from 1), and a trailing "/" is ignored. The value of an
// element is its text, converted to program text (GB18030). A loaded document
// is read-only and may be read from several threads at once. Lines are
// counted from 1 in the file as it was parsed (a file in another encoding
// than UTF-8 or a GB one has none: 0).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelmor::platform {

class XmlDocument;

// A file opened as XML: the document, or why there is none.
struct XmlLoad {
  std::unique_ptr<XmlDocument> document;  // null when the file did not load
  bool missing = false;                   // no file of that name could be read
  std::string error;                      // why it did not parse, in the parser's words
  int line = 0;                           // where it stopped; 0 when not known
};

class XmlDocument {
 public:
  // nullptr when the file is missing or not well-formed XML.
  static std::unique_ptr<XmlDocument> Load(std::string_view path);
  // The same, saying why a file did not load.
  static XmlLoad Open(std::string_view path);
  virtual ~XmlDocument() = default;

  // The element's text, or nullopt when the element is missing.
  virtual std::optional<std::string> Find(std::string_view element_path) const = 0;
  // The line of the element's start tag; 0 when it is missing or not known.
  virtual int Line(std::string_view element_path) const = 0;
  // The element's text; a missing element reads as empty.
  std::string Value(std::string_view element_path) const {
    return Find(element_path).value_or(std::string());
  }
};

}  // namespace zelmor::platform
