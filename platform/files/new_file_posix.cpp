// POSIX side of new_file.h: open with O_CREAT | O_EXCL, which fails with
// EEXIST when the name is taken (open(2): "the check for the existence of the
// file and the creation of the file if it does not exist shall be atomic").
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/files/files.h"
#include "platform/files/new_file.h"

namespace zelmor::platform {

NewFile CreateNewFile(std::string_view path, std::string_view bytes) {
  const std::string native = NativePath(path);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? NewFile::kExists : NewFile::kFailed;
  bool written = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(native.c_str());
    return NewFile::kFailed;
  }
  return NewFile::kCreated;
}

}  // namespace zelmor::platform
