// Files side of the INI profile routines: a process-wide cache of parsed
// files and atomic rewrites. The text rules live in ini_document.
//
// Cache validity. Every read stats the file and reuses the parsed form only
// while device, inode, size and modification time (ns) are those seen when it
// was parsed. An atomic rewrite gives a new inode, so it always shows. An
// edit in place shows through the modification time, except when it lands
// within the file system's timestamp granularity of the parse. Hence a parse
// of a file modified less than kTimestampSlack before it is not trusted and
// the next read parses again; once the file is older than that, any later
// edit necessarily carries a later time.
#include "platform/ini_profile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/files.h"
#include "platform/ini_document.h"

namespace zelmor::platform {

namespace {

// The coarsest modification-time granularity among the file systems a
// settings folder may live on (FAT keeps 2 s; ext4 and tmpfs a clock tick).
constexpr int64_t kTimestampSlackNs = 2'000'000'000;
// Settings files one process reads: a dozen per instance folder and server
// directory. Far more means paths built from data; then start over.
constexpr size_t kMaxCachedFiles = 256;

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

int64_t RealtimeNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct CachedFile {
  Identity identity;
  bool trusted = false;  // modified long enough before the parse
  std::shared_ptr<const IniDocument> document;
};

class ProfileCache {
 public:
  // The parsed file, or nullptr when it is missing or unreadable.
  std::shared_ptr<const IniDocument> Load(const std::string& native) {
    struct stat info {};
    if (stat(native.c_str(), &info) != 0) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = files_.find(native);
      if (found != files_.end() && found->second.trusted &&
          found->second.identity == IdentityOf(info))
        return found->second.document;
    }
    return Parse(native);
  }

  void Forget(const std::string& native) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(native);
  }

 private:
  std::shared_ptr<const IniDocument> Parse(const std::string& native) {
    int64_t started = RealtimeNs();
    int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat info {};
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
    if (!ok) return nullptr;

    auto document = std::make_shared<const IniDocument>(ParseIni(bytes));
    Identity identity = IdentityOf(info);
    bool trusted = identity.mtime_ns + kTimestampSlackNs < started;
    std::lock_guard<std::mutex> lock(mutex_);
    if (files_.size() >= kMaxCachedFiles && files_.find(native) == files_.end()) files_.clear();
    files_[native] = CachedFile{identity, trusted, document};
    return document;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, CachedFile> files_;  // guarded by mutex_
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

std::shared_ptr<const IniDocument> LoadProgramPath(std::string_view file) {
  try {
    return Cache().Load(NativePath(file));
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

std::optional<std::string> ReadProfileValue(std::string_view file, std::string_view section,
                                            std::string_view key) {
  if (section.empty() || key.empty()) return std::nullopt;
  auto document = LoadProgramPath(file);
  if (!document) return std::nullopt;
  return FindIniValue(*document, section, key);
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
    Cache().Forget(native);
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::vector<std::string> ProfileSectionNames(std::string_view file) {
  auto document = LoadProgramPath(file);
  return document ? IniSectionNames(*document) : std::vector<std::string>();
}

std::vector<std::string> ProfileKeyNames(std::string_view file, std::string_view section) {
  auto document = LoadProgramPath(file);
  return document ? IniKeyNames(*document, section) : std::vector<std::string>();
}

}  // namespace zelmor::platform
