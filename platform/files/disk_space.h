// How full the file system holding a path is. Paths are program text
// (GB18030). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelmor::platform {

struct DiskSpace {
  uint64_t total_bytes = 0;
  // What an ordinary process may still write (blocks reserved for root
  // excluded).
  uint64_t available_bytes = 0;
};

// The file system of `path` (one statvfs); nullopt when it cannot be asked
// (the path is missing).
std::optional<DiskSpace> QueryDiskSpace(std::string_view path);

}  // namespace zelmor::platform
