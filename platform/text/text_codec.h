// Conversion between the programs' text (GB18030 bytes) and UTF-8, the
// encoding of everything that crosses the operating-system boundary and of
// the pages the server generates. ASCII passes through without conversion.
// Each byte that is not valid in the source encoding becomes U+FFFD: EF BF BD
// in UTF-8, 84 31 A4 37 in GB18030. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelmor::platform {

std::string Gb18030ToUtf8(std::string_view text);
std::string Utf8ToGb18030(std::string_view text);

}  // namespace zelmor::platform
