/*
 * Finds the first colon and accepts only when at least two characters precede it, the first a
 * letter and the rest letters, digits, "+", "-" or ".".
 */
#include "manager/url_scheme.h"

namespace zelmor::manager {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool StartsWithUrlScheme(std::string_view text) {
  size_t colon = text.find(':');
  // Requiring colon >= 2 rejects "C:" drives and a leading ":".
  if (colon == std::string_view::npos || colon < 2 || !IsAsciiLetter(text[0])) return false;
  for (char c : text.substr(1, colon - 1)) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace zelmor::manager
