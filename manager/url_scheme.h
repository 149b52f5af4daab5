// Telling a URL apart from a file name in the program of `Run`: a URL
// begins with a scheme (a letter, then letters, digits, "+", "-" or ".")
// and ":" (RFC 3986, section 3.1), as in "http://host/", "mailto:a@b".
// A single letter before ":" is a drive ("C:\tool.exe"), not a scheme.
// Pure, thread-safe.
#pragma once

#include <string_view>

namespace zelmor::manager {

// True when `text` begins with a scheme of two or more characters and ":".
bool StartsWithUrlScheme(std::string_view text);

}  // namespace zelmor::manager
