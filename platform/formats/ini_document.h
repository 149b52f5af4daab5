// The text side of the INI profile routines: parsing INI bytes into sections
// and entries, and editing one key of INI bytes while every other line stays
// byte for byte as it was. No file access; ini_profile.cpp adds files, the
// cache and atomic writes. Texts are GB18030 bytes and are never converted.
// Pure functions over values; thread-safe.
//
// Reading rules: lines end at LF (a CR before it is dropped); blanks (space,
// tab) around names and values are ignored; a line whose first non-blank byte
// is ";" is a comment; "[name]" opens a section (the name runs to the last
// "]"); "name=value" is an entry (the value runs from the first "="), also
// one whose name begins with an IPv6 address in brackets, its first "]"
// after a ":" and followed at once by ":" or "=" ("[::1]:8080=1", a host
// key);
// entries before the first section and lines without "=" belong to nothing.
// Names match without regard to ASCII case, and a double-byte character is
// never folded. The first matching section and, within it, the first matching
// key win. A value wholly enclosed in double quotes loses them, then it is cut
// to kProfileValueLimit bytes at a character boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::platform {

struct IniEntry {
  std::string name;
  std::string value;  // as returned by a read: trimmed, unquoted, cut
  int line = 0;       // 1-based line of the file
};

struct IniSection {
  std::string name;
  std::vector<IniEntry> entries;  // file order, duplicates kept
  int line = 0;                   // 1-based line of its "[name]"
};

struct IniDocument {
  std::vector<IniSection> sections;  // file order, duplicates kept
  // Lines that say nothing to a reader although they are no blank line or
  // comment: text without "=" that opens no section, and entries before the
  // first section. 1-based, in file order.
  std::vector<int> stray_lines;
};

IniDocument ParseIni(std::string_view bytes);

// The first matching key of the first matching section, or null. Points
// into `document`.
const IniEntry* FindIniEntry(const IniDocument& document, std::string_view section,
                             std::string_view key);

// The value of the first matching key of the first matching section.
std::optional<std::string> FindIniValue(const IniDocument& document, std::string_view section,
                                        std::string_view key);

// Names of the sections, or of the keys of the first matching section, each
// once (the first spelling), in file order.
std::vector<std::string> IniSectionNames(const IniDocument& document);
std::vector<std::string> IniKeyNames(const IniDocument& document, std::string_view section);

// True when two names are equal without regard to ASCII case.
bool SameIniName(std::string_view a, std::string_view b);

// `name` without the blanks (space, tab) around it, as a read trims the
// section and key names it is asked for.
std::string_view TrimIniBlanks(std::string_view name);

// True when `section`, `key` and `value` can be written so that a read gives
// them back: no line breaks or NUL anywhere, a non-empty section without "]",
// a non-empty key without "=" that does not look like a section or comment
// (a key that begins with "[" is an IPv6 address in brackets, maybe with a
// port: "[::1]:8080").
bool IsWritableIniEntry(std::string_view section, std::string_view key,
                        std::optional<std::string_view> value);

// `bytes` with key=value set in the section (the first matching key line is
// rewritten with its own spelling of the name, or a line is added after the
// section's last entry, or the section is added at the end), or with the
// first matching key line removed when `value` is nullopt. Other lines keep
// their bytes; new lines take the file's line end (CR LF for a new file).
// Call only with an entry that IsWritableIniEntry accepts.
std::string EditIni(std::string_view bytes, std::string_view section, std::string_view key,
                    std::optional<std::string_view> value);

}  // namespace zelmor::platform
