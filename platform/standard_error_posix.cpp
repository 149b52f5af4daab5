#include <errno.h>
#include <unistd.h>

#include "platform/standard_error.h"

namespace zelmor::platform {

void WriteStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace zelmor::platform
