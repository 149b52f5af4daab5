#include "website/core/file_search.h"

#include <algorithm>
#include <optional>

#include "platform/files/files.h"

namespace zelmor {

namespace {

// Reads exactly `length` bytes at `offset` unless the file ends first;
// returns the number read, or -1 on a read error.
int64_t ReadFully(const platform::ReadableFile& file, int64_t offset, char* buffer,
                  int64_t length) {
  int64_t done = 0;
  while (done < length) {
    int64_t got = file.ReadAt(offset + done, buffer + done, length - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace

int64_t FindInFile(std::string_view path, std::string_view pattern, int64_t start) {
  if (pattern.empty()) return -1;
  std::optional<platform::ReadableFile> file = platform::ReadableFile::Open(path);
  if (!file) return -1;
  const int64_t size = file->Size();
  start = std::max<int64_t>(start, 0);
  if (size < 0 || start >= size) return -1;

  const size_t carry_limit = pattern.size() - 1;
  // `buffer` holds the carried tail of the previous window followed by the
  // current window; `base` is the file offset of buffer[0].
  std::string buffer;
  int64_t window = start - start % kSearchWindowBytes;
  int64_t base = window;
  while (window < size) {
    const int64_t want = std::min(kSearchWindowBytes, size - window);
    const size_t carried = buffer.size();
    buffer.resize(carried + static_cast<size_t>(want));
    const int64_t got = ReadFully(*file, window, buffer.data() + carried, want);
    if (got < 0) return -1;
    buffer.resize(carried + static_cast<size_t>(got));

    const size_t from = start > base ? static_cast<size_t>(start - base) : 0;
    const size_t at = std::string_view(buffer).find(pattern, from);
    if (at != std::string_view::npos) return base + static_cast<int64_t>(at);
    if (got < want) break;  // the file shrank while being searched

    window += want;
    const size_t keep = std::min(carry_limit, buffer.size());
    buffer.erase(0, buffer.size() - keep);
    base = window - static_cast<int64_t>(keep);
  }
  return -1;
}

std::string ReadFileRange(std::string_view path, int64_t offset, int64_t length, bool limited) {
  if (offset < 0 || length < 0) return std::string();
  std::optional<platform::ReadableFile> file = platform::ReadableFile::Open(path);
  if (!file) return std::string();
  const int64_t size = file->Size();
  if (offset >= size) return std::string();
  const int64_t count = limited ? std::min(length, size - offset) : size - offset;
  std::string bytes(static_cast<size_t>(count), '\0');
  const int64_t got = ReadFully(*file, offset, bytes.data(), count);
  if (got < 0) return std::string();
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

}  // namespace zelmor
