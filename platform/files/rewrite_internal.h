// Rewriting an open file in place with its whole new content: written from
// offset 0, then cut to the new size when it was longer. Freeing and
// allocating the blocks of a small file again at every rewrite costs far
// more than the write itself (a discard per freed block on SSD-backed
// mounts), so the file is not truncated first. Internal to the POSIX layer.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelmor::platform {

// `size_before`: the file's size when the caller knows it (-1: it was just
// created); asked of the file system otherwise.
inline bool RewriteInPlace(int fd, std::string_view bytes, std::optional<int64_t> size_before) {
  if (!size_before) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    size_before = static_cast<int64_t>(info.st_size);
  }
  const int64_t old_size = std::max<int64_t>(*size_before, 0);
  if (bytes.empty() && old_size == 0) return true;
  int64_t done = 0;
  while (done < static_cast<int64_t>(bytes.size())) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - static_cast<size_t>(done), done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return old_size <= static_cast<int64_t>(bytes.size()) ||
         ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
}

}  // namespace zelmor::platform
