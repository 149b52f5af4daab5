// Files side of the INI profile routines: a process-wide cache of parsed
// files and atomic rewrites. The text rules live in ini_document.
//
// Cache validity, files of watched folders (WatchProfileFolder). Such a file
// is kept until change notification reports its name in the folder (created,
// deleted, renamed over) or the file itself (written, truncated, its
// permissions or links changed). Before trusting the cache a read collects
// the changes queued since the last look, and the kernel queues a change
// before the call that made it returns, so a read that starts after an edit
// has finished always sees it; with nothing queued the look is one cheap
// call and the read touches no file. A missing file is kept as missing until
// its name appears. A symbolic link, a file that cannot be watched, and
// every file of a folder whose watch ended (the folder deleted or moved) or
// whose changes were lost (queue overflow) fall back to the rule below, and
// a watch is set up again at the next registration.
//
// Cache validity, other files. Every read stats the file and reuses the
// parsed form only while device, inode, size and modification time (ns) are
// those seen when it was parsed. An atomic rewrite gives a new inode, so it
// always shows. An edit in place shows through the modification time,
// except when it lands within the file system's timestamp granularity of
// the parse. Hence a parse of a file modified less than kTimestampSlack
// before it is not trusted and the next read parses again; once the file is
// older than that, any later edit necessarily carries a later time.
#include "platform/formats/ini_profile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/files/files.h"
#include "platform/files/folder_watch.h"
#include "platform/formats/ini_document.h"
#include "platform/formats/ini_index.h"
#include "platform/text/text_codec.h"

namespace zelmor::platform {

namespace {

// The coarsest modification-time granularity among the file systems a
// settings folder may live on (FAT keeps 2 s; ext4 and tmpfs a clock tick).
constexpr int64_t kTimestampSlackNs = 2'000'000'000;
// Settings files one process reads: a dozen per instance folder and server
// directory. Far more means paths built from data; then start over.
constexpr size_t kMaxCachedFiles = 256;
// A folder that could not be watched (missing, or a limit reached) is tried
// again after this long; until then its files are checked by stat.
constexpr int64_t kWatchRetryNs = 1'000'000'000;
// Folders a thread remembers as watched: the instance folder and the server
// directory, and room for a few more before it starts over.
constexpr size_t kMaxSeenFolders = 8;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& info) {
  return Identity{
      .device = info.st_dev,
      .inode = info.st_ino,
      .size = info.st_size,
      .mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

int64_t ClockNs(clockid_t clock) {
  struct timespec now {};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The whole content of a regular file, and its status when it was read.
std::optional<std::string> ReadRegularFile(const std::string& native, struct stat& info) {
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  try {
    char buffer[8192];
    while (ok) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

std::string_view FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Tables keyed by path are looked up with views, without building a string.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
};
template <typename Value>
using PathTable = std::unordered_map<std::string, Value, PathHash, std::equal_to<>>;

// Reads inside a ProfileReadScope of this thread look at the change queue
// once, at the first read.
thread_local int scope_depth = 0;
thread_local bool scope_looked = false;

// A file as parsed, with the index its repeated reads look keys up in;
// built once per version of the file.
struct ParsedFile {
  IniDocument document;
  IniIndex index;
};

std::shared_ptr<const ParsedFile> Parse(std::string_view bytes) {
  auto parsed = std::make_shared<ParsedFile>();
  parsed->document = ParseIni(bytes);
  parsed->index = IndexIni(parsed->document);
  return parsed;
}

struct CachedFile {
  std::shared_ptr<const ParsedFile> document;  // nullptr: missing or unreadable
  // Kept by change notification: valid until a change of it is collected.
  bool watched = false;
  bool valid = false;
  int watch = -1;  // the file's own watch; -1 when it is missing
  // Checked by stat.
  Identity identity;
  bool trusted = false;  // modified long enough before the parse
};

// Paths are kept as the callers give them (program text); the file system
// sees them converted, and names reported by change notification are
// converted back.
class ProfileCache {
 public:
  // The parsed file, or nullptr when it is missing or unreadable.
  std::shared_ptr<const ParsedFile> Load(std::string_view path) {
    // While the loop takes the changes, a watched file read on this thread
    // since the last change of the cache is read again without lock or
    // look: what the loop took before this read is a change, and any change
    // moves version_ on.
    thread_local KeptReads kept;
    const uint64_t version = version_.load();
    if (kept.version == version) {
      auto found = kept.files.find(path);
      if (found != kept.files.end()) return found->second;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (files_.size() >= kMaxCachedFiles && files_.find(path) == files_.end()) Reset();
      if (InWatchedFolder(path) && LookForChanges()) {
        if (auto document = LoadWatched(path)) {
          if (noticed_ != 0 && noticed_ == generation_) Keep(kept, path, *document);
          return *document;
        }
      }
    }
    return LoadChecked(path);
  }

  void Forget(std::string_view path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Invalidate(path);
  }

  // Files a thread read while the loop took the changes, as they were at
  // `version`.
  struct KeptReads {
    uint64_t version = 0;
    PathTable<std::shared_ptr<const ParsedFile>> files;
  };

  // Under mutex_.
  void Keep(KeptReads& kept, std::string_view path, std::shared_ptr<const ParsedFile> document) {
    const uint64_t version = version_.load();
    if (kept.version != version || kept.files.size() >= kMaxCachedFiles) {
      kept.files.clear();
      kept.version = version;
    }
    kept.files.emplace(std::string(path), std::move(document));
  }

  // Under mutex_: what a read finds, or whether it must look for changes,
  // may have changed.
  void Changed() { version_.fetch_add(1); }

  void WatchFolder(std::string_view folder) {
    // A folder stays watched until everything is forgotten (Reset): one this
    // thread saw watched since the last reset needs neither lock nor table.
    thread_local std::vector<std::pair<std::string, uint64_t>> seen_watched;
    const uint64_t resets = resets_.load();
    for (const auto& [seen, at] : seen_watched)
      if (at == resets && seen == folder) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (folders_.find(folder) != folders_.end()) {
      std::erase_if(seen_watched, [&](const auto& entry) { return entry.second != resets_; });
      if (seen_watched.size() >= kMaxSeenFolders) seen_watched.clear();
      seen_watched.emplace_back(folder, resets_.load());
      return;
    }
    const int64_t now = ClockNs(CLOCK_MONOTONIC);
    auto retry = retry_at_.find(folder);
    if (retry != retry_at_.end() && now < retry->second) return;
    Changed();
    if (!watch_) {
      watch_ = FolderWatch::Create();
      ++generation_;
      if (watch_ && loop_) {
        const uint64_t generation = generation_;
        loop_->Post([this, generation] { NoticeOnLoop(generation); });
      }
    }
    const int watch = watch_ ? watch_->WatchFolder(folder) : FolderWatch::kUnwatchable;
    if (watch < 0) {
      if (retry_at_.size() >= kMaxCachedFiles) retry_at_.clear();
      retry_at_[std::string(folder)] = now + kWatchRetryNs;
      return;
    }
    if (retry != retry_at_.end()) retry_at_.erase(retry);
    folders_[std::string(folder)] = watch;
    folders_of_watch_[watch].emplace_back(folder);
    // Files read so far were checked by stat; they are parsed again under
    // notification.
    std::erase_if(files_, [&](const auto& entry) { return FolderOf(entry.first) == folder; });
  }

  // From now on the loop takes the changes as they are queued (see
  // ProfileChangeLoop); null ends that. The loop's thread.
  void TakeChangesOn(ProfileChangeLoop* loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_) loop_->StopWaiting();
    Changed();
    loop_ = loop;
    noticed_ = 0;
    if (loop_ && watch_) {
      const uint64_t generation = generation_;
      loop_->Post([this, generation] { NoticeOnLoop(generation); });
    }
  }

 private:
  // The loop's thread: it starts waiting on the watch of `generation`,
  // unless it has been replaced meanwhile. Changes queued before are
  // collected by the reads themselves until here, and by the first wake
  // after (the wait sees a queue that is not empty at once).
  void NoticeOnLoop(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loop_ || !watch_ || generation != generation_) return;
    loop_->WaitOn(watch_->NativeHandle(), [this, generation] { ChangesQueued(generation); });
    Changed();
    noticed_ = generation;
  }

  // The loop's thread: a change is queued.
  void ChangesQueued(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_ || noticed_ != generation_) {
      if (loop_) loop_->StopWaiting();  // that watch has gone; its successor registers itself
      return;
    }
    Collect();
  }

  bool InWatchedFolder(std::string_view path) const {
    return !folders_.empty() && folders_.find(FolderOf(path)) != folders_.end();
  }

  // Collects the queued changes and forgets what they touched. False when
  // that forgot everything, the watches included.
  bool LookForChanges() {
    // The loop has taken every change queued before what it handed on.
    if (noticed_ != 0 && noticed_ == generation_) return true;
    if (scope_depth > 0) {
      if (scope_looked) return true;
      scope_looked = true;
    }
    return Collect();
  }

  bool Collect() {
    changes_.clear();
    watch_->Collect(changes_);
    for (const FolderWatch::Change& change : changes_) {
      if (!Apply(change)) return false;
    }
    return true;
  }

  // False when everything was forgotten.
  bool Apply(const FolderWatch::Change& change) {
    using Kind = FolderWatch::ChangeKind;
    if (change.kind == Kind::kLost || folders_of_watch_.count(change.watch) != 0) {
      if (change.kind != Kind::kEntry) {
        Reset();  // a folder went, or changes were lost
        return false;
      }
      const std::string name = Utf8ToGb18030(change.name);
      for (const std::string& folder : folders_of_watch_[change.watch])
        Invalidate(folder + "/" + name);
      return true;
    }
    auto files = files_of_watch_.find(change.watch);
    if (files == files_of_watch_.end()) return true;
    for (const std::string& path : files->second) {
      auto found = files_.find(path);
      if (found == files_.end() || !found->second.watched) continue;
      Changed();
      found->second.valid = false;
      if (change.kind == Kind::kEnded) found->second.watch = -1;
    }
    if (change.kind == Kind::kEnded) files_of_watch_.erase(files);
    return true;
  }

  // The file is read again at its next read; a watched one keeps its watch
  // for the next parse to take over.
  void Invalidate(std::string_view path) {
    auto found = files_.find(path);
    if (found == files_.end()) return;
    Changed();
    if (found->second.watched)
      found->second.valid = false;
    else
      files_.erase(found);  // a link checked by stat: it may be a plain file now
  }

  // A file of a watched folder, kept by notification; nullopt when it is
  // checked by stat instead (a link, a file that cannot be watched) until
  // its name changes.
  std::optional<std::shared_ptr<const ParsedFile>> LoadWatched(std::string_view path) {
    auto found = files_.find(path);
    if (found != files_.end() && !found->second.watched) return std::nullopt;
    if (found != files_.end() && found->second.valid) return found->second.document;
    Changed();
    const int old_watch = found != files_.end() ? found->second.watch : -1;
    // Watched before it is read, so no write after the read goes unnoticed.
    const int watch = watch_->WatchFile(path);
    if (old_watch >= 0 && old_watch != watch) Detach(path, old_watch);
    if (watch == FolderWatch::kUnwatchable) {
      if (found != files_.end()) files_.erase(found);
      return std::nullopt;
    }
    std::shared_ptr<const ParsedFile> document;
    struct stat info {};
    if (watch >= 0) {
      if (std::optional<std::string> bytes = ReadRegularFile(NativePath(path), info))
        document = Parse(*bytes);
      if (old_watch != watch) files_of_watch_[watch].emplace_back(path);
    }
    CachedFile& entry = found != files_.end() ? found->second : files_[std::string(path)];
    entry = CachedFile();
    entry.document = document;
    entry.watched = true;
    entry.valid = true;
    entry.watch = watch;
    return document;
  }

  void Detach(std::string_view path, int watch) {
    auto files = files_of_watch_.find(watch);
    if (files == files_of_watch_.end()) return;
    std::erase(files->second, path);
    if (!files->second.empty()) return;
    files_of_watch_.erase(files);
    watch_->Unwatch(watch);
  }

  // Forgets every file and watch; folders are watched again when next
  // registered.
  void Reset() {
    resets_.fetch_add(1);
    Changed();
    files_.clear();
    folders_.clear();
    folders_of_watch_.clear();
    files_of_watch_.clear();
    watch_.reset();
    noticed_ = 0;  // the loop's wait ends at its next wake
  }

  // A file checked by stat on every read.
  std::shared_ptr<const ParsedFile> LoadChecked(std::string_view path) {
    const std::string native = NativePath(path);
    struct stat info {};
    if (stat(native.c_str(), &info) != 0) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = files_.find(path);
      if (found != files_.end() && !found->second.watched && found->second.trusted &&
          found->second.identity == IdentityOf(info))
        return found->second.document;
    }
    const int64_t started = ClockNs(CLOCK_REALTIME);
    std::optional<std::string> bytes = ReadRegularFile(native, info);
    if (!bytes) return nullptr;
    auto document = Parse(*bytes);
    const Identity identity = IdentityOf(info);
    const bool trusted = identity.mtime_ns + kTimestampSlackNs < started;
    std::lock_guard<std::mutex> lock(mutex_);
    CachedFile& entry = files_[std::string(path)];
    if (!entry.watched) {
      entry = CachedFile();
      entry.document = document;
      entry.identity = identity;
      entry.trusted = trusted;
    }
    return document;
  }

  std::mutex mutex_;
  // All guarded by mutex_.
  PathTable<CachedFile> files_;
  std::unique_ptr<FolderWatch> watch_;
  PathTable<int> folders_;  // watched folder -> its watch
  std::unordered_map<int, std::vector<std::string>> folders_of_watch_;
  std::unordered_map<int, std::vector<std::string>> files_of_watch_;
  PathTable<int64_t> retry_at_;  // folder -> monotonic ns
  std::vector<FolderWatch::Change> changes_;
  // The loop that takes the changes, if any, and which watch it waits on:
  // generation_ counts the watches made, noticed_ is the one waited on (0:
  // none, the reads look themselves).
  ProfileChangeLoop* loop_ = nullptr;
  uint64_t generation_ = 0;
  uint64_t noticed_ = 0;
  // Written under mutex_; read without it by WatchFolder and Load.
  std::atomic<uint64_t> resets_{0};
  std::atomic<uint64_t> version_{0};
};

ProfileCache& Cache() {
  static ProfileCache* cache = new ProfileCache;  // never destroyed: used until exit
  return *cache;
}

// Writers of this process take turns, so two keys written at once by two
// threads both survive; other processes are not coordinated with.
std::mutex& WriteMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const ParsedFile> LoadProgramPath(std::string_view file) {
  try {
    return Cache().Load(file);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The file the name stands for: a symbolic link is written through, not
// replaced by a regular file.
std::string WriteTarget(const std::string& native) {
  struct stat info {};
  if (lstat(native.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return native;
  char resolved[PATH_MAX];
  if (realpath(native.c_str(), resolved) == nullptr) return native;
  return resolved;
}

bool WriteAllAndSync(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fsync(fd) == 0;
}

// Writes `bytes` to a new file beside `target` and renames it over the
// target, so a reader sees the old or the new file, never a part. The new
// file takes the old one's permission bits; a first file gets 0666 less umask.
bool ReplaceAtomically(const std::string& target, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat old {};
  bool existed = stat(target.c_str(), &old) == 0;

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder + "." + base + "." + std::to_string(getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + ".tmp";
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  if (existed) ok = fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && WriteAllAndSync(fd, bytes);
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

void TakeProfileChangesOn(ProfileChangeLoop* loop) { Cache().TakeChangesOn(loop); }

void WatchProfileFolder(std::string_view folder) {
  try {
    Cache().WatchFolder(folder);
  } catch (const std::bad_alloc&) {
  }
}

ProfileReadScope::ProfileReadScope() {
  if (scope_depth++ == 0) scope_looked = false;
}

ProfileReadScope::~ProfileReadScope() { --scope_depth; }

std::shared_ptr<const IniDocument> ReadProfileDocument(std::string_view file) {
  auto parsed = LoadProgramPath(file);
  if (!parsed) return nullptr;
  const IniDocument* document = &parsed->document;
  return std::shared_ptr<const IniDocument>(std::move(parsed), document);
}

std::shared_ptr<const IniEntry> ReadProfileEntry(std::string_view file, std::string_view section,
                                                 std::string_view key) {
  auto parsed = LoadProgramPath(file);
  if (!parsed) return nullptr;
  const IniEntry* entry = FindIndexedIniEntry(parsed->document, parsed->index, section, key);
  if (!entry) return nullptr;
  return std::shared_ptr<const IniEntry>(std::move(parsed), entry);
}

std::optional<std::string> ReadProfileValue(std::string_view file, std::string_view section,
                                            std::string_view key) {
  if (section.empty() || key.empty()) return std::nullopt;
  auto entry = ReadProfileEntry(file, section, key);
  if (!entry) return std::nullopt;
  return entry->value;
}

std::string ReadProfileString(std::string_view file, std::string_view section, std::string_view key,
                              std::string_view fallback) {
  auto value = ReadProfileValue(file, section, key);
  return value ? std::move(*value) : std::string(fallback);
}

bool WriteProfileString(std::string_view file, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value) {
  std::optional<std::string> owned;
  if (value) owned.emplace(*value);
  return WriteProfileStrings(file, {ProfileEdit{std::string(section), std::string(key), owned}});
}

bool WriteProfileStrings(std::string_view file, const std::vector<ProfileEdit>& edits) {
  bool adds = false;
  for (const ProfileEdit& edit : edits) {
    if (!IsWritableIniEntry(edit.section, edit.key, edit.value)) return false;
    adds = adds || edit.value.has_value();
  }
  try {
    std::string native = NativePath(file);
    std::string target = WriteTarget(native);
    std::lock_guard<std::mutex> lock(WriteMutex());
    std::optional<std::string> current = ReadFile(file);
    if (!current) {
      if (PathExists(file)) return false;  // there, but not readable as a file
      if (!adds) return true;              // nothing to remove
      current.emplace();
    }
    std::string updated = *current;
    for (const ProfileEdit& edit : edits) {
      std::optional<std::string_view> value;
      if (edit.value) value = *edit.value;
      updated = EditIni(updated, edit.section, edit.key, value);
    }
    if (updated == *current && PathExists(file)) return true;
    bool ok = ReplaceAtomically(target, updated);
    Cache().Forget(file);
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::vector<std::string> ProfileSectionNames(std::string_view file) {
  auto parsed = LoadProgramPath(file);
  return parsed ? IniSectionNames(parsed->document) : std::vector<std::string>();
}

std::vector<std::string> ProfileKeyNames(std::string_view file, std::string_view section) {
  auto parsed = LoadProgramPath(file);
  return parsed ? IniKeyNames(parsed->document, section) : std::vector<std::string>();
}

}  // namespace zelmor::platform
