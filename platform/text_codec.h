// Conversion between the programs' text (GB18030 bytes) and UTF-8, the
// encoding of everything that crosses the operating-system boundary and of
// the pages the server generates. ASCII passes through without conversion.
// Bytes that are not valid in the source encoding become U+FFFD (UTF-8) or
// "?" (GB18030). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelmor::platform {

std::string Gb18030ToUtf8(std::string_view text);
std::string Utf8ToGb18030(std::string_view text);

}  // namespace zelmor::platform
