// A bounded in-memory cache of gzip-compressed file bodies, so a text file
// is compressed once per version rather than on every request. An entry is
// keyed by the file's identity as the file system reports it (path, size,
// last-write time to the nanosecond) and by the slices of it that form the
// body; the bytes sent from the cache are those a fresh compression of the
// same bytes would give. The least recently used entries are dropped once
// the total passes the budget.
//
// What the key cannot see: the platform layer does not report the inode, so
// a file replaced by another of the same size and the same last-write time
// to the nanosecond is not noticed. Last-write times advance in clock ticks
// of a few milliseconds, so a file rewritten twice within one tick could
// keep its identity; a file written in the last kRecentWriteSeconds is
// therefore compressed but not stored.
//
// Thread-safe: every member takes the cache's mutex; entries are immutable
// and shared, so bytes are copied outside the lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "website/core/request_state.h"

namespace zelmor {

// Files written this recently (seconds) are not cached: their last-write
// time may not change on the next write (see above).
constexpr int64_t kRecentWriteSeconds = 2;

// Budget of the process-wide cache. Text compresses 3 to 10 times at level
// 1, so this holds the compressed form of a few hundred MiB of text files.
constexpr size_t kCompressedCacheBytes = size_t{64} << 20;

class CompressedBodyCache {
 public:
  explicit CompressedBodyCache(size_t budget_bytes) : budget_(budget_bytes) {}

  // The stored bytes of `key`, or null; a hit makes the entry the newest.
  std::shared_ptr<const std::string> Find(const std::string& key);
  // Stores (or replaces) `key`; drops the oldest entries beyond the budget.
  // An entry larger than a quarter of the budget is not stored, so one body
  // cannot empty the cache.
  void Store(const std::string& key, std::string bytes);

  size_t Entries() const;
  size_t Bytes() const;  // what the entries count against the budget
  uint64_t Hits() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> bytes;
  };
  static size_t Cost(const Entry& entry);

  const size_t budget_;  // constant after construction

  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // guarded by mutex_; newest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mutex_
  size_t bytes_ = 0;                                                   // guarded by mutex_
  uint64_t hits_ = 0;                                                  // guarded by mutex_
};

// The cache of this process (kCompressedCacheBytes).
CompressedBodyCache& SharedCompressedBodyCache();

// The file `path` as static resolution opened it: its size and time as
// found then, and the open file.
struct OpenedFile {
  const platform::EntryInfo* info = nullptr;
  const platform::ReadableFile* file = nullptr;
};

// The gzip form of `slices` of the file `path`, concatenated: from `cache`
// when that version of the file was compressed before, else read (one
// slice at a time), compressed and stored unless written within
// kRecentWriteSeconds before `now_unix` or changed while being read. Empty
// when the file cannot be read whole or zlib fails. With `opened`, the
// version is the one found by resolution and the bytes are read from the
// open file, so a hit asks the file system nothing.
std::string GzipFileSlices(CompressedBodyCache& cache, std::string_view path,
                           const std::vector<FileSlice>& slices, int64_t now_unix,
                           OpenedFile opened = {});

}  // namespace zelmor
