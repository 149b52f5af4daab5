#include "platform/formats/ini_document.h"

#include "platform/formats/ini_profile.h"

namespace zelmor::platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Bytes of the GB18030 character starting at `at`: 1 for ASCII (and for a
// byte that cannot start a character), 4 for lead, digit, lead, digit, else 2;
// never past the end.
size_t CharLength(std::string_view text, size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x81 || lead > 0xFE || at + 1 >= text.size()) return 1;
  auto second = static_cast<unsigned char>(text[at + 1]);
  size_t length = (second >= 0x30 && second <= 0x39) ? 4 : 2;
  return at + length <= text.size() ? length : text.size() - at;
}

std::string_view CutAtCharBoundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t at = 0;
  while (at < text.size()) {
    size_t length = CharLength(text, at);
    if (at + length > limit) break;
    at += length;
  }
  return text.substr(0, at);
}

std::string ReadValue(std::string_view raw) {
  std::string_view value = Trim(raw);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(CutAtCharBoundary(value, kProfileValueLimit));
}

// One line of the file: its text without the line end, and the line end.
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> SplitLines(std::string_view bytes) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) {
      // A last line that ends in CR reads as if its LF were there already:
      // an edit that completes the line end must not change what it says.
      std::string_view text = bytes.substr(start);
      if (text.ends_with('\r'))
        lines.push_back({text.substr(0, text.size() - 1), text.substr(text.size() - 1)});
      else
        lines.push_back({text, {}});
      break;
    }
    size_t text_end = (lf > start && bytes[lf - 1] == '\r') ? lf - 1 : lf;
    lines.push_back(
        {bytes.substr(start, text_end - start), bytes.substr(text_end, lf + 1 - text_end)});
    start = lf + 1;
  }
  return lines;
}

enum class LineKind { kOther, kSection, kEntry };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // raw value text of an entry
};

// Whether `text` begins with an IPv6 address in brackets ("[::1]", "[::1]:"):
// a "]" with a ":" before it, followed by nothing, at once by ":", or by
// `after` (the "=" of an entry) after blanks maybe.
bool BeginsWithBracketedIpv6(std::string_view text, char after) {
  const size_t close = text.find(']');
  if (close == std::string_view::npos || text.substr(0, close).find(':') == std::string_view::npos)
    return false;
  const std::string_view rest = text.substr(close + 1);
  if (rest.empty() || rest.front() == ':') return true;
  const std::string_view next = Trim(rest);
  return !next.empty() && next.front() == after;
}

// "[::1]:8080=1" is an entry: a host key of HostControl.ini that names an
// IPv6 address begins with a bracket. A section's "]" is followed by
// nothing, blanks or a comment, never at once by ":" or "=", and its name
// holds no ":".
bool IsBracketedKey(std::string_view line) {
  const size_t close = line.find(']');
  return close != std::string_view::npos && close + 1 < line.size() &&
         BeginsWithBracketedIpv6(line, '=') && line.find('=', close) != std::string_view::npos;
}

ParsedLine ParseLine(std::string_view text) {
  ParsedLine parsed;
  std::string_view line = Trim(text);
  if (line.empty() || line.front() == ';') return parsed;
  if (line.front() == '[' && !IsBracketedKey(line)) {
    size_t close = line.rfind(']');
    std::string_view name =
        close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1);
    parsed.kind = LineKind::kSection;
    parsed.name = Trim(name);
    return parsed;
  }
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return parsed;
  parsed.kind = LineKind::kEntry;
  parsed.name = Trim(line.substr(0, equals));
  parsed.value = line.substr(equals + 1);
  return parsed;
}

// Text that is no blank line and no comment, where it is no entry and no
// section either.
bool IsStrayText(std::string_view text) {
  text = Trim(text);
  return !text.empty() && text.front() != ';';
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The line's text with a leading byte order mark dropped from the first line.
std::string_view LineText(const std::vector<Line>& lines, size_t i) {
  std::string_view text = lines[i].text;
  if (i == 0 && text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  return text;
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool SameIniName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t at = 0;
  while (at < a.size()) {
    if (static_cast<unsigned char>(a[at]) < 0x81) {  // ASCII: no character to measure
      if (LowerAscii(a[at]) != LowerAscii(b[at])) return false;
      ++at;
      continue;
    }
    size_t length = CharLength(a, at);
    if (length == 1) {
      if (LowerAscii(a[at]) != LowerAscii(b[at])) return false;
    } else if (a.substr(at, length) != b.substr(at, length)) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string_view TrimIniBlanks(std::string_view name) { return Trim(name); }

IniDocument ParseIni(std::string_view bytes) {
  // A UTF-8 byte order mark would otherwise hide the first section.
  std::vector<Line> lines = SplitLines(bytes);
  IniDocument document;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = LineText(lines, i);
    const ParsedLine parsed = ParseLine(text);
    const int line = static_cast<int>(i) + 1;
    if (parsed.kind == LineKind::kSection) {
      document.sections.push_back({std::string(parsed.name), {}, line});
    } else if (parsed.kind == LineKind::kEntry && !document.sections.empty()) {
      document.sections.back().entries.push_back(
          {std::string(parsed.name), ReadValue(parsed.value), line});
    } else if (parsed.kind == LineKind::kEntry || IsStrayText(text)) {
      document.stray_lines.push_back(line);
    }
  }
  return document;
}

const IniEntry* FindIniEntry(const IniDocument& document, std::string_view section,
                             std::string_view key) {
  section = Trim(section);
  key = Trim(key);
  for (const IniSection& candidate : document.sections) {
    if (!SameIniName(candidate.name, section)) continue;
    for (const IniEntry& entry : candidate.entries)
      if (SameIniName(entry.name, key)) return &entry;
    return nullptr;
  }
  return nullptr;
}

std::optional<std::string> FindIniValue(const IniDocument& document, std::string_view section,
                                        std::string_view key) {
  const IniEntry* entry = FindIniEntry(document, section, key);
  if (entry == nullptr) return std::nullopt;
  return entry->value;
}

std::vector<std::string> IniSectionNames(const IniDocument& document) {
  std::vector<std::string> names;
  for (const IniSection& section : document.sections) {
    bool seen = false;
    for (const std::string& name : names) seen = seen || SameIniName(name, section.name);
    if (!seen) names.push_back(section.name);
  }
  return names;
}

std::vector<std::string> IniKeyNames(const IniDocument& document, std::string_view section) {
  std::vector<std::string> names;
  section = Trim(section);
  for (const IniSection& candidate : document.sections) {
    if (!SameIniName(candidate.name, section)) continue;
    for (const IniEntry& entry : candidate.entries) {
      bool seen = false;
      for (const std::string& name : names) seen = seen || SameIniName(name, entry.name);
      if (!seen) names.push_back(entry.name);
    }
    break;
  }
  return names;
}

bool IsWritableIniEntry(std::string_view section, std::string_view key,
                        std::optional<std::string_view> value) {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || key.empty()) return false;
  if (HasLineBreakOrNul(section) || HasLineBreakOrNul(key)) return false;
  if (value && HasLineBreakOrNul(*value)) return false;
  if (section.find(']') != std::string_view::npos) return false;
  if (key.find('=') != std::string_view::npos || key.front() == ';') return false;
  // A key that begins with "[" reads back only as a bracketed IPv6 host.
  return key.front() != '[' || BeginsWithBracketedIpv6(key, ':');
}

std::string EditIni(std::string_view bytes, std::string_view section, std::string_view key,
                    std::optional<std::string_view> value) {
  section = Trim(section);
  key = Trim(key);
  std::vector<Line> lines = SplitLines(bytes);
  // New lines take the first complete line end of the file.
  std::string_view eol = "\r\n";
  for (const Line& line : lines) {
    if (line.end.ends_with('\n')) {
      eol = line.end;
      break;
    }
  }

  // Find the section, its first matching key and its last entry line.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t header = kNone;
  size_t key_line = kNone;
  size_t last_entry = kNone;
  std::string_view key_spelling;
  for (size_t i = 0; i < lines.size(); ++i) {
    ParsedLine parsed = ParseLine(LineText(lines, i));
    if (parsed.kind == LineKind::kSection) {
      if (header != kNone) break;
      if (SameIniName(parsed.name, section)) header = last_entry = i;
    } else if (parsed.kind == LineKind::kEntry && header != kNone) {
      last_entry = i;
      if (key_line == kNone && SameIniName(parsed.name, key)) {
        key_line = i;
        key_spelling = parsed.name;
      }
    }
  }

  std::string out;
  out.reserve(bytes.size() + section.size() + key.size() + (value ? value->size() : 0) + 8);
  auto append_line = [&out](const Line& line) {
    out.append(line.text);
    out.append(line.end);
  };
  // Ends the last line of `out` before a new line follows it: a missing
  // line end becomes the file's, a lone CR at the end gets its LF.
  auto complete_last_line = [&out, eol]() {
    if (out.empty() || out.back() == '\n') return;
    out.append(out.back() == '\r' ? std::string_view("\n") : eol);
  };
  auto append_entry = [&](std::string_view name, std::string_view line_end) {
    out.append(name);
    out += '=';
    out.append(*value);
    out.append(line_end);
  };

  if (!value) {
    if (key_line == kNone) return std::string(bytes);
    for (size_t i = 0; i < lines.size(); ++i)
      if (i != key_line) append_line(lines[i]);
    return out;
  }
  if (key_line != kNone) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == key_line) {
        append_entry(key_spelling, lines[i].end.empty() ? eol : lines[i].end);
      } else {
        append_line(lines[i]);
      }
    }
    return out;
  }
  if (header != kNone) {
    for (size_t i = 0; i < lines.size(); ++i) {
      append_line(lines[i]);
      if (i == last_entry) {
        complete_last_line();
        append_entry(key, eol);
      }
    }
    return out;
  }
  out.append(bytes);
  complete_last_line();
  out += '[';
  out.append(section);
  out += ']';
  out.append(eol);
  append_entry(key, eol);
  return out;
}

}  // namespace zelmor::platform
