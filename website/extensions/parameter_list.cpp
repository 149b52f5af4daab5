/*
 * Splits a parameter list at every ';' and '&' into name and value pairs, trimming spaces, but no
 * other whitespace, around each.
 */
#include "website/extensions/parameter_list.h"

namespace zelmor {

namespace {

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool IsItemSeparator(char c) { return c == ';' || c == '&'; }

}  // namespace

std::vector<Parameter> ParseParameterList(std::string_view value) {
  std::vector<Parameter> items;
  size_t begin = 0;
  for (;;) {
    size_t end = begin;
    while (end < value.size() && !IsItemSeparator(value[end])) ++end;
    const std::string_view item = value.substr(begin, end - begin);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos)
      items.push_back({TrimSpaces(item), {}});
    else
      items.push_back({TrimSpaces(item.substr(0, equals)), TrimSpaces(item.substr(equals + 1))});
    // An empty value or a trailing separator still adds one item with an empty name, e.g. "a;"
    // gives "a" and an empty item.
    if (end == value.size()) break;
    begin = end + 1;
  }
  return items;
}

}  // namespace zelmor
