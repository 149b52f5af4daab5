// Wildcard matching of file names as the directory listing does it: "*"
// stands for any run of characters (also none), "?" for exactly one
// character, every other byte for itself; letter case counts. Both texts are
// UTF-8, so "?" takes a whole multi-byte character. Pure and thread-safe.
#pragma once

#include <string_view>

namespace zelmor::platform {

// True when `name` as a whole matches `pattern`.
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace zelmor::platform
