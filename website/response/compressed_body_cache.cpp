/*
 * Implements a budgeted gzip body cache and the function that fills it. Entries live in a list
 * kept newest first, and a hash map gives each key's place in that list; one mutex guards both.
 * Each entry costs its key, its bytes and a fixed overhead, and Store drops entries from the back
 * of the list until the total fits the budget. GzipFileSlices builds a key from the file's size,
 * last-write time and slice list. On a hit it returns the stored copy; otherwise it reads,
 * compresses, and stores only a settled, unchanged file.
 */
#include "website/response/compressed_body_cache.h"

#include <algorithm>
#include <optional>

#include "platform/files/files.h"
#include "website/response/gzip_body.h"

namespace zelmor {

namespace {

// Bookkeeping of one entry (list node, index node, shared count), counted
// against the budget besides its key and bytes.
constexpr size_t kEntryOverhead = 128;
// No single entry may take more than this share of the budget.
constexpr size_t kLargestEntryShare = 4;

struct FileIdentity {
  // -1 marks an unknown size; IdentityOf never returns an identity with a negative size.
  int64_t size = -1;
  platform::FileTime written;

  // Both time parts must match; GzipFileSlices uses this to see whether the file changed while it
  // was read.
  bool operator==(const FileIdentity& other) const {
    return size == other.size && written.seconds == other.written.seconds &&
           written.nanoseconds == other.written.nanoseconds;
  }
};

std::optional<FileIdentity> IdentityOf(std::string_view path) {
  FileIdentity identity;
  identity.size = platform::FileSize(path);
  std::optional<platform::FileTime> written = platform::LastWriteTime(path);
  // A missing file reports a negative size or no write time; either gives no identity.
  if (identity.size < 0 || !written) return std::nullopt;
  identity.written = *written;
  return identity;
}

// Path, identity and slices in one text; a path never holds a NUL byte.
std::string KeyOf(std::string_view path, const FileIdentity& identity,
                  const std::vector<FileSlice>& slices) {
  // For example, path "p", size 20, time 5 s 7 ns and one slice {0, 4} give "p", a NUL, then
  // "20:5.7 0+4". Each further slice adds " offset+length".
  std::string key(path);
  key += '\0';
  key += std::to_string(identity.size) + ':' + std::to_string(identity.written.seconds) + '.' +
         std::to_string(identity.written.nanoseconds);
  for (const FileSlice& slice : slices)
    key += ' ' + std::to_string(slice.offset) + '+' + std::to_string(slice.length);
  return key;
}

}  // namespace

size_t CompressedBodyCache::Cost(const Entry& entry) {
  return entry.key.size() + entry.bytes->size() + kEntryOverhead;
}

std::shared_ptr<const std::string> CompressedBodyCache::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // splice moves the node to the front without invalidating the iterator held in index_. The
  // shared pointer returned keeps the bytes alive even if the entry is evicted later.
  entries_.splice(entries_.begin(), entries_, found->second);
  ++hits_;
  return found->second->bytes;
}

void CompressedBodyCache::Store(const std::string& key, std::string bytes) {
  Entry entry{key, std::make_shared<const std::string>(std::move(bytes))};
  // This check needs no lock because budget_ is const. With a budget of 40000 the cap is 10000, so
  // a 10001-byte body plus its key and overhead is refused.
  if (Cost(entry) > budget_ / kLargestEntryShare) return;

  std::lock_guard<std::mutex> lock(mutex_);
  if (auto old = index_.find(key); old != index_.end()) {
    // The old cost is taken off before the node is erased, so bytes_ stays the sum of the listed
    // entries.
    bytes_ -= Cost(*old->second);
    entries_.erase(old->second);
    index_.erase(old);
  }
  bytes_ += Cost(entry);
  entries_.push_front(std::move(entry));
  index_[key] = entries_.begin();
  // The new front entry costs at most a quarter of the budget, so eviction stops before reaching
  // it. The key is erased from index_ before pop_back destroys the entry that holds it.
  while (bytes_ > budget_) {
    const Entry& oldest = entries_.back();
    bytes_ -= Cost(oldest);
    index_.erase(oldest.key);
    entries_.pop_back();
  }
}

size_t CompressedBodyCache::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

size_t CompressedBodyCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

uint64_t CompressedBodyCache::Hits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

CompressedBodyCache& SharedCompressedBodyCache() {
  static CompressedBodyCache cache(kCompressedCacheBytes);
  return cache;
}

std::string GzipFileSlices(CompressedBodyCache& cache, std::string_view path,
                           const std::vector<FileSlice>& slices, int64_t now_unix,
                           OpenedFile opened) {
  // Both pointers must be set; otherwise the identity is read from the file system by path.
  const bool open = opened.info != nullptr && opened.file != nullptr;
  const std::optional<FileIdentity> before =
      open ? std::optional<FileIdentity>(FileIdentity{opened.info->size, opened.info->written})
           : IdentityOf(path);
  // An opened entry whose info reports a negative size is refused here as well.
  if (!before || before->size < 0) return std::string();
  const std::string key = KeyOf(path, *before, slices);
  if (std::shared_ptr<const std::string> stored = cache.Find(key)) return *stored;

  // Read the slices; a file that shrank since they were cut is not sent
  // compressed, since the body would no longer match them.
  std::string bytes;
  for (const FileSlice& slice : slices) {
    std::string piece;
    if (open) {
      // The buffer is sized to the slice, clamped at 0; a failed ReadAt counts as 0 bytes, so the
      // length check below fails.
      piece.resize(static_cast<size_t>(std::max<int64_t>(slice.length, 0)));
      const int64_t got = opened.file->ReadAt(slice.offset, piece.data(), slice.length);
      piece.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    } else {
      piece = platform::ReadFileRange(path, slice.offset, slice.length);
    }
    if (static_cast<int64_t>(piece.size()) != slice.length) return std::string();
    bytes += piece;
  }
  std::string compressed = GzipBody(bytes);
  if (compressed.empty()) return compressed;

  // With `now` at least kRecentWriteSeconds after the write, the file counts as settled. The
  // re-check reads the identity by path even when `opened` was given, so a name replaced since
  // resolution leaves the bytes unstored.
  const bool settled = before->written.seconds + kRecentWriteSeconds <= now_unix;
  if (settled && IdentityOf(path) == before) cache.Store(key, compressed);
  return compressed;
}

}  // namespace zelmor
