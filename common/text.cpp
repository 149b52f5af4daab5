#include "common/text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelmor {

namespace {
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

template <typename Map>
std::string MapAscii(std::string_view text, Map map) {
  std::string out(text);
  for (size_t i = 0; i < out.size();) {
    size_t n = CharacterLength(out, i);  // trail bytes may look like letters
    if (n == 1) out[i] = map(out[i]);
    i += n;
  }
  return out;
}
}  // namespace

std::string ToLowerAscii(std::string_view text) { return MapAscii(text, LowerChar); }

std::string ToUpperAscii(std::string_view text) { return MapAscii(text, UpperChar); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

int CompareLowered(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  size_t next_a = 0, next_b = 0;  // where the next character of each side starts
  bool single_a = true, single_b = true;
  for (size_t i = 0; i < common; ++i) {
    if (i == next_a) {
      size_t n = CharacterLength(a, i);
      single_a = n == 1;
      next_a = i + n;
    }
    if (i == next_b) {
      size_t n = CharacterLength(b, i);
      single_b = n == 1;
      next_b = i + n;
    }
    const auto x = static_cast<unsigned char>(single_a ? LowerChar(a[i]) : a[i]);
    const auto y = static_cast<unsigned char>(single_b ? LowerChar(b[i]) : b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view text) {
  for (;;) {
    if (!text.empty() && text.front() == ' ') {
      text.remove_prefix(1);
    } else if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xA1 &&
               static_cast<unsigned char>(text[1]) == 0xA1) {
      text.remove_prefix(2);
    } else {
      break;
    }
  }
  for (;;) {
    if (!text.empty() && text.back() == ' ') {
      text.remove_suffix(1);
    } else if (text.size() >= 2 && static_cast<unsigned char>(text[text.size() - 1]) == 0xA1 &&
               static_cast<unsigned char>(text[text.size() - 2]) == 0xA1) {
      text.remove_suffix(2);
    } else {
      break;
    }
  }
  return text;
}

std::vector<std::string> Split(std::string_view text, std::string_view separator,
                               bool drop_trailing_empty) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.emplace_back(text.substr(start));
  if (drop_trailing_empty && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

namespace {

// The digits at `i` on, saturating; `i` ends after the last one.
int64_t ReadDigits(std::string_view text, size_t& i) {
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (kMax - digit) / 10) {
      value = kMax;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      break;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

int64_t LeadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = ReadDigits(text, i);
  return negative ? -value : value;
}

int64_t LeadingDigits(std::string_view text) {
  size_t i = 0;
  return ReadDigits(text, i);
}

double LeadingDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  double value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
      value += (text[i] - '0') * scale;
  }
  if (!std::isfinite(value)) value = 0;
  return negative ? -value : value;
}

int StatusCode(std::string_view status_text) {
  int64_t code = 0;
  for (size_t i = 0; i < status_text.size() && status_text[i] >= '0' && status_text[i] <= '9';
       ++i) {
    code = code * 10 + (status_text[i] - '0');
    if (code > 1000000) break;
  }
  return static_cast<int>(code);
}

size_t CharacterLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  if (lead >= 0x81 && lead <= 0xFE) {
    const bool four = at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9';
    length = four ? 4 : 2;
  }
  return std::min(length, text.size() - at);
}

std::string SlashesForBackslashes(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); i += CharacterLength(out, i))
    if (out[i] == '\\') out[i] = '/';
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace zelmor
