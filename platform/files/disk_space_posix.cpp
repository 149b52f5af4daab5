/*
 * Converts the path to native form and asks statvfs, retrying on EINTR. Both counts are block
 * counts times f_frsize, with f_bavail counting only the blocks an unprivileged process may use.
 */
#include <errno.h>
#include <sys/statvfs.h>

#include "platform/files/disk_space.h"
#include "platform/files/files.h"

namespace zelmor::platform {

std::optional<DiskSpace> QueryDiskSpace(std::string_view path) {
  struct statvfs info {};
  std::string native = NativePath(path);
  int rc;
  do {
    rc = statvfs(native.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  return DiskSpace{.total_bytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize,
                   .available_bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize};
}

}  // namespace zelmor::platform
