#include <errno.h>
#include <sys/random.h>

#include "platform/system/random_bytes.h"

namespace zelmor::platform {

std::optional<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace zelmor::platform
