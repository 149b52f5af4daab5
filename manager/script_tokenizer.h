// Splitting a management script into lines and a line into tokens. A line
// ends at CR LF only; a lone LF is an ordinary byte. A double quote toggles
// quoting and is dropped; outside quotes every single space ends a token, so
// two spaces in a row give an empty token. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelmor::manager {

// The lines of a script, in order; empty lines are kept so that positions
// stay line numbers.
std::vector<std::string> SplitScriptLines(std::string_view script);

// The tokens of one line; the first is the command name. A line without
// tokens gives an empty vector.
std::vector<std::string> TokenizeLine(std::string_view line);

}  // namespace zelmor::manager
