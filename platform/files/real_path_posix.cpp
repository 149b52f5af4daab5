/*
 * Resolves a path with realpath, converting it to native form first and the result back to
 * GB18030.
 */
#include <limits.h>
#include <stdlib.h>

#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "platform/text/text_codec.h"

namespace zelmor::platform {

std::optional<std::string> RealPath(std::string_view path) {
  // PATH_MAX bounds what realpath writes here.
  char resolved[PATH_MAX];
  if (realpath(NativePath(path).c_str(), resolved) == nullptr) return std::nullopt;
  return Utf8ToGb18030(resolved);
}

}  // namespace zelmor::platform
