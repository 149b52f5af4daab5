// A table of a parsed INI document's entries for repeated reads: built once
// per document, it finds what FindIniEntry finds (the first matching key of
// the first matching section, names compared as SameIniName compares them,
// blanks around the asked names ignored) with one hash look-up instead of a
// walk over sections and entries. Holds positions, not pointers, so it
// stays valid when the document is copied or moved along with it; it is
// only valid for the document it was built from, unchanged. Thread-safe
// for reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/formats/ini_document.h"

namespace zelmor::platform {

struct IniIndex {
  struct Position {
    uint32_t section = 0;
    uint32_t entry = 0;
  };
  // Folded section and key name (IniIndexKey) -> the entry FindIniEntry finds.
  std::unordered_map<std::string, Position> entries;
};

IniIndex IndexIni(const IniDocument& document);

// The entry FindIniEntry(document, section, key) returns, or null. Points
// into `document`, which must be the one `index` was built from.
const IniEntry* FindIndexedIniEntry(const IniDocument& document, const IniIndex& index,
                                    std::string_view section, std::string_view key);

// Appends the key the index files (section, key) under to `out`: the names,
// each with its ASCII letters lowered outside double-byte characters, so two
// names give the same text exactly when SameIniName holds for them; the
// section's length first, so no two pairs of names give the same text.
void AppendIniIndexKey(std::string_view section, std::string_view key, std::string& out);

}  // namespace zelmor::platform
