// Header values of the form `item; name=value; ...` as the multipart code
// reads them (Content-Type for the boundary, Content-Disposition for the
// field names): "&" counts as ";", items are separated by ";", an item's
// name is the text before its first "=" and its value the text after it,
// both without surrounding spaces; an item without "=" is a name with an
// empty value. Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace zelmor {

struct Parameter {
  std::string_view name;  // views into the parsed value
  std::string_view value;
};

// The items of `value` in order, empty ones included.
std::vector<Parameter> ParseParameterList(std::string_view value);

}  // namespace zelmor
