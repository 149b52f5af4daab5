/*
 * Uses lstat, which describes the link itself rather than its target, so a dangling link still
 * counts.
 */
#include <sys/stat.h>

#include <string>

#include "platform/files/files.h"
#include "platform/files/symbolic_link.h"

namespace zelmor::platform {

bool IsSymbolicLink(std::string_view path) {
  std::string native = NativePath(path);
  struct stat info {};
  return lstat(native.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace zelmor::platform
