// The canonical form of a path: absolute, every symbolic link and "." or
// ".." resolved, as the system names a running program's executable. Paths
// are program text (GB18030). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelmor::platform {

// nullopt when the path (or a folder on it) does not exist.
std::optional<std::string> RealPath(std::string_view path);

}  // namespace zelmor::platform
