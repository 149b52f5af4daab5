// Breadth-first search for files or folders below a root, as the cache
// cleaners and the access-log counter use it. Symbolic links are reported
// like the entries they point to but never entered, so a walk (and what is
// deleted from its result) stays inside the tree. Paths are program text
// (GB18030). Thread-safe; the tree may change while it is walked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"

namespace zelmor {

// Full paths ("<folder>/<name>") of the entries below `root` that match one
// of the ";"-separated wildcard `patterns` ("*" when there are none) and are
// of the `kind` asked for: the root's own entries first, then those of each
// folder in breadth-first order, parents before children; within one folder
// pattern by pattern, by name, each entry once. A root of one character or
// less, or ending in "/" or "\", gives nothing. Backslashes in the root count
// as "/".
std::vector<std::string> FindEntriesRecursive(std::string_view root, std::string_view patterns,
                                              platform::EntryKind kind);

}  // namespace zelmor
