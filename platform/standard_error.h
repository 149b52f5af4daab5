// Writing to the process's standard error: under a service manager this is
// its journal. Thread-safe: each call is one write() where it fits, so lines
// of several threads never interleave.
#pragma once

#include <string_view>

namespace zelmor::platform {

// Writes the bytes as they are; a failure is ignored.
void WriteStandardError(std::string_view bytes);

}  // namespace zelmor::platform
