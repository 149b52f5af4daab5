// Creating a folder together with every missing parent, as both programs do
// before writing spool, history and instance folders. Thread-safe; two
// threads creating overlapping trees both end with the whole tree.
#pragma once

#include <string_view>

namespace zelmor {

// Creates `path` and each missing folder above it. Backslash and "/" both
// separate; the folders are joined with "/", and a leading "/" keeps the path
// absolute. Failures (an existing folder, a part that cannot be created) are
// ignored; afterwards the caller may check whether the folder exists.
void EnsureDirectoryTree(std::string_view path);

}  // namespace zelmor
