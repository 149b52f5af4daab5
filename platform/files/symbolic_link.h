// Telling symbolic links apart from what they point to, so that a walk over a
// folder tree never leaves the tree through a link (cache cleaning deletes
// what the walk finds). Paths are program text (GB18030). Thread-safe.
#pragma once

#include <string_view>

namespace zelmor::platform {

// True when the path itself is a symbolic link (whatever it points to, also
// when it dangles); false when it is anything else or missing.
bool IsSymbolicLink(std::string_view path);

}  // namespace zelmor::platform
