// A table of a parsed INI document's entries for repeated reads: built once
// per document, it finds what FindIniEntry finds (the first matching key of
// the first matching section, names compared by SameIniName, blanks around
// the asked names ignored) with one hash look-up instead of a walk over
// sections and entries. Holds copies of the names and positions, not
// pointers, so it stays valid when the document is copied or moved along
// with it; it is only valid for the document it was built from, unchanged.
// Thread-safe for reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/formats/ini_document.h"

namespace zelmor::platform {

// A section and key name as asked for, or as the index keeps them.
struct IniNames {
  std::string_view section;
  std::string_view key;
};
struct IniKeptNames {
  std::string section;
  std::string key;
};

// Hashes the lengths and the end bytes of the names, ASCII letters lowered:
// names SameIniName finds equal hash alike (their bytes differ at most in the
// case of ASCII letters), and the hash costs the same for long names as for
// short ones. Names that merely share the hash are told apart by SameIniName.
struct IniNamesHash {
  using is_transparent = void;
  size_t operator()(const IniNames& names) const;
  size_t operator()(const IniKeptNames& names) const {
    return (*this)(IniNames{names.section, names.key});
  }
};
struct IniNamesEqual {
  using is_transparent = void;
  bool operator()(const IniNames& a, const IniNames& b) const;
  bool operator()(const IniKeptNames& a, const IniKeptNames& b) const {
    return (*this)(IniNames{a.section, a.key}, IniNames{b.section, b.key});
  }
  bool operator()(const IniNames& a, const IniKeptNames& b) const {
    return (*this)(a, IniNames{b.section, b.key});
  }
  bool operator()(const IniKeptNames& a, const IniNames& b) const {
    return (*this)(IniNames{a.section, a.key}, b);
  }
};

struct IniIndex {
  struct Position {
    uint32_t section = 0;
    uint32_t entry = 0;
  };
  // Section and key name -> the entry FindIniEntry finds.
  std::unordered_map<IniKeptNames, Position, IniNamesHash, IniNamesEqual> entries;
};

IniIndex IndexIni(const IniDocument& document);

// The entry FindIniEntry(document, section, key) returns, or null. Points
// into `document`, which must be the one `index` was built from.
const IniEntry* FindIndexedIniEntry(const IniDocument& document, const IniIndex& index,
                                    std::string_view section, std::string_view key);

}  // namespace zelmor::platform
