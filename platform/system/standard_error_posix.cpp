#include <errno.h>
#include <unistd.h>

#include "platform/system/standard_error.h"
#include "platform/text/text_codec.h"

namespace zelmor::platform {

namespace {

// Set once before other threads write, read only afterwards.
std::string& Prefix() {
  static std::string* prefix = new std::string;  // never destroyed: used until exit
  return *prefix;
}

void WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetStandardErrorPrefix(std::string prefix) { Prefix() = std::move(prefix); }

void WriteStandardError(std::string_view bytes) {
  const std::string& prefix = Prefix();
  if (prefix.empty()) {
    WriteAll(bytes);
    return;
  }
  std::string lines;
  lines.reserve(bytes.size() + prefix.size());
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    lines += prefix;
    lines += bytes.substr(0, length);
    bytes.remove_prefix(length);
  }
  WriteAll(lines);
}

void WriteStandardErrorText(std::string_view text) {
  std::string lines = Gb18030ToUtf8(text);
  std::erase(lines, '\r');
  if (lines.empty() || lines.back() != '\n') lines += '\n';
  WriteStandardError(lines);
}

}  // namespace zelmor::platform
