/*
 * Keeps the content of small settled files in one process-wide table, so a repeated request costs
 * a stat of the name. OpenServedEntryAt stats the path and asks Find for a kept entry whose
 * identity still matches. On a miss it opens the file through OpenEntry; a small regular file
 * settled before now is read by ReadWhole and stored by Keep. The table, its recency list and the
 * byte count share one mutex. Out-of-memory errors and read failures fall back to the entry from
 * OpenEntry.
 */
#include "platform/files/served_files.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/files/files_internal.h"

namespace zelmor::platform {

namespace {

// Seconds times 1e9 plus the fraction: {2, 5} gives 2000000005.
int64_t Ns(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// If any of these differs from the file now under the name, the kept content is stale.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& info) {
  return Identity{info.st_dev, info.st_ino, info.st_size, Ns(info.st_mtim), Ns(info.st_ctim)};
}

class ServedFiles {
 public:
  std::optional<OpenedEntry> Find(std::string_view path, const struct stat& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = kept_.find(path);
    if (found == kept_.end()) return std::nullopt;
    // A stale entry is dropped at once, so its bytes stop counting against the limits.
    if (!(found->second.identity == IdentityOf(info))) {
      Drop(found);
      return std::nullopt;
    }
    // Moves the entry to the front of order_ as most recently served, without copying the path.
    order_.splice(order_.begin(), order_, found->second.at);
    return OpenedEntry{.info = found->second.info,
                       .file = ReadableFile::FromContent(found->second.content)};
  }

  void Keep(std::string_view path, const struct stat& info, const EntryInfo& entry,
            std::shared_ptr<const std::string> content) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = kept_.find(path);
    // Replacing first keeps one entry per path, with bytes_ matching the kept contents.
    if (found != kept_.end()) Drop(found);
    const int64_t size = static_cast<int64_t>(content->size());
    // Evicts from the back, the least recently served, until this content fits both the byte and
    // the count limit.
    while (!order_.empty() &&
           (bytes_ + size > kServedFilesMaxBytes || kept_.size() >= kServedFilesMaxCount))
      Drop(kept_.find(order_.back()));
    order_.emplace_front(path);
    // The key copies the path in order_'s front node, and `at` remembers that node for Drop.
    kept_.emplace(order_.front(), Kept{IdentityOf(info), entry, std::move(content), order_.begin()});
    bytes_ += size;
  }

 private:
  struct Kept {
    Identity identity;
    EntryInfo info;
    std::shared_ptr<const std::string> content;
    std::list<std::string>::iterator at;  // in order_
  };
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
  };
  using Table = std::unordered_map<std::string, Kept, PathHash, std::equal_to<>>;

  void Drop(Table::iterator found) {
    bytes_ -= static_cast<int64_t>(found->second.content->size());
    order_.erase(found->second.at);
    kept_.erase(found);
  }

  std::mutex mutex_;
  // All guarded by mutex_.
  Table kept_;
  std::list<std::string> order_;  // most recently served first
  int64_t bytes_ = 0;
};

ServedFiles& Served() {
  static ServedFiles* files = new ServedFiles;  // never destroyed: used until exit
  return *files;
}

// The whole content of the open file `file` whose status is `info`, when it
// is still that file after the read; nullopt otherwise.
std::shared_ptr<const std::string> ReadWhole(const ReadableFile& file, const struct stat& info) {
  auto content = std::make_shared<std::string>(static_cast<size_t>(info.st_size), '\0');
  // A short read, from a file that shrank or a read error, keeps nothing.
  if (file.ReadAt(0, content->data(), info.st_size) != info.st_size) return nullptr;
  struct stat after {};
  // Checked after the read, so a change during it gives nullptr instead of mixed content.
  if (fstat(file.NativeHandle(), &after) != 0 || !(IdentityOf(after) == IdentityOf(info)))
    return nullptr;
  return content;
}

}  // namespace

std::optional<OpenedEntry> OpenServedEntryAt(std::string_view path, int64_t now_ns) {
  const std::string native = NativePath(path);
  struct stat info {};
  if (stat(native.c_str(), &info) != 0) {
    // A missing name or folder means no entry; other stat errors are left to OpenEntry.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return OpenEntry(path);
  }
  if (!S_ISREG(info.st_mode) || info.st_size > kServedFileMaxBytes) return OpenEntry(path);
  try {
    if (std::optional<OpenedEntry> kept = Served().Find(path, info)) return kept;
  } catch (const std::bad_alloc&) {
    return OpenEntry(path);
  }

  // Opened and asked through the descriptor as OpenEntry does; kept when
  // it is a small file that has settled.
  std::optional<OpenedEntry> entry = OpenEntry(path);
  if (!entry || !entry->file) return entry;
  struct stat opened {};
  // The descriptor is asked again because the name may have changed between stat and open. A ctime
  // of 10 s and a now of 12 s is not settled, since 10 + 2 >= 12.
  if (fstat(entry->file->NativeHandle(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_size > kServedFileMaxBytes || Ns(opened.st_ctim) + kServedFileSettledNs >= now_ns)
    return entry;
  try {
    std::shared_ptr<const std::string> content = ReadWhole(*entry->file, opened);
    if (!content) return entry;
    Served().Keep(path, opened, entry->info, content);
    return OpenedEntry{.info = entry->info, .file = ReadableFile::FromContent(std::move(content))};
  } catch (const std::bad_alloc&) {
    return entry;
  }
}

std::optional<OpenedEntry> OpenServedEntry(std::string_view path) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return OpenServedEntryAt(path, Ns(now));
}

std::optional<std::string> ReadServedFile(std::string_view path) {
  std::optional<OpenedEntry> entry = OpenServedEntry(path);
  if (!entry || !entry->file) return std::nullopt;
  // A kept content is copied out; otherwise the file is read whole as usual.
  if (const std::string* content = entry->file->Content()) return *content;
  return ReadFile(path);
}

}  // namespace zelmor::platform
