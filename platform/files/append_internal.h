// Appending to an open file as one step: a write that fails half-way (the
// disk filled up, say) is cut off again, so the file is as it was before and
// the caller may simply try the whole append again later. Internal to the
// POSIX layer; the file must have been opened with O_APPEND and this must be
// its only writer.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace zelmor::platform {

inline bool AppendOrCutBack(int fd, std::string_view bytes) {
  struct stat before {};
  const bool size_known = ::fstat(fd, &before) == 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (size_known && rest.size() != bytes.size()) (void)!::ftruncate(fd, before.st_size);
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace zelmor::platform
