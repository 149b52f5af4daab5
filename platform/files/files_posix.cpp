// POSIX side of files.h (all but the attribute routines). Each call converts
// its program-text path once, opens what it needs with O_CLOEXEC and closes it
// before returning; nothing is shared between calls.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/files/append_internal.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/text/text_codec.h"
#include "platform/text/wildcard.h"

namespace zelmor::platform {

namespace {

// Buffer of the read/write copy loop when copy_file_range() is not available
// between two file systems; large enough that the syscall count stays low.
constexpr size_t kCopyChunk = 1 << 20;
// Each level of RemoveDirectoryTree holds one descriptor open. Spool and cache
// trees are a few levels deep; this keeps a runaway tree well clear of the
// usual limit of 1024 descriptors that the server also needs for sockets.
constexpr int kMaxTreeDepth = 256;

constexpr const char* kDosAttributeName = "user.DOSATTRIB";
constexpr int kHiddenBit = 2;
// "0x" plus the hexadecimal digits of the 32-bit attribute word and a NUL.
constexpr size_t kDosAttributeTextMax = 16;

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Hands the descriptor over; it is no longer closed here.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close succeeded (a late write error
  // on some file systems only shows here).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

int OpenNative(const std::string& native, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(native.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO planted under the
// name from blocking the caller in open(); it changes nothing for regular files.
int OpenRegularForReading(const std::string& native, struct stat* info) {
  int fd = OpenNative(native, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to `length` bytes at `offset` into `buffer`; stops early only at
// the end of the file. -1 on error.
int64_t PreadAll(int fd, int64_t offset, char* buffer, int64_t length) {
  int64_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, buffer + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::optional<struct stat> StatNative(const std::string& native) {
  struct stat info {};
  if (stat(native.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// The bits of the "0x" + hexadecimal text of the DOS attribute, read through
// `fd` when it is open; 0 when it is absent, unreadable or not of that form. A terminating NUL
// after the digits is accepted, as other writers of the attribute store one.
int DosAttributeBits(const std::string& native, int fd) {
  char text[kDosAttributeTextMax + 1] = {};
  ssize_t length = fd >= 0
                       ? fgetxattr(fd, kDosAttributeName, text, kDosAttributeTextMax)
                       : getxattr(native.c_str(), kDosAttributeName, text, kDosAttributeTextMax);
  if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
  text[length] = '\0';
  char* end = nullptr;
  unsigned long bits = std::strtoul(text + 2, &end, 16);
  if (end == text + 2 || *end != '\0') return 0;
  return static_cast<int>(bits);
}

// The hidden bit of the DOS attribute by file, remembered while the file's
// status-change time is the one seen before the attribute was read: every
// write of an extended attribute sets that time (as does every other change
// of the file's metadata), so a remembered answer is still the file
// system's answer, and a file without the attribute costs no failing
// getxattr() on every request. A time less than kStatusTimeSlack before the
// read is not trusted: two changes within one tick of the file system's
// clock carry the same time (whole seconds on some network and older file
// systems).
class HiddenBitMemory {
 public:
  std::optional<bool> Find(const struct stat& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = known_.find(Key{info.st_dev, info.st_ino});
    if (found == known_.end() || found->second.changed_ns != ChangedNs(info)) return std::nullopt;
    return found->second.hidden;
  }

  void Remember(const struct stat& info, bool hidden, int64_t read_at_ns) {
    if (ChangedNs(info) + kStatusTimeSlackNs >= read_at_ns) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (known_.size() >= kMaxRemembered) known_.clear();
    known_[Key{info.st_dev, info.st_ino}] = Known{ChangedNs(info), hidden};
  }

 private:
  // Twice the coarsest granularity of a status-change time (1 s).
  static constexpr int64_t kStatusTimeSlackNs = 2'000'000'000;
  // Files of a site served or listed often: a folder of 100,000 files
  // listed again finds every entry here instead of one query per entry
  // each time. About 70 bytes an entry, so at most about 10 MB; far more
  // means a very large site, and starting over costs one query per file.
  static constexpr size_t kMaxRemembered = 131072;

  struct Key {
    dev_t device;
    ino_t inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9E3779B97F4A7C15u ^
                                   static_cast<uint64_t>(key.device));
    }
  };
  struct Known {
    int64_t changed_ns;
    bool hidden;
  };
  static int64_t ChangedNs(const struct stat& info) {
    return static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  }

  std::mutex mutex_;
  std::unordered_map<Key, Known, KeyHash> known_;  // guarded by mutex_
};

HiddenBitMemory& HiddenBits() {
  static HiddenBitMemory* memory = new HiddenBitMemory;  // never destroyed: used until exit
  return *memory;
}

int64_t RealtimeNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether the hidden bit of the DOS attribute is set on the file whose
// status is `info`, read through `fd` when it is open, else by name.
bool HasHiddenBit(const std::string& native, int fd, const struct stat& info) {
  if (std::optional<bool> known = HiddenBits().Find(info)) return *known;
  const int64_t read_at = RealtimeNs();
  const bool hidden = (DosAttributeBits(native, fd) & kHiddenBit) != 0;
  HiddenBits().Remember(info, hidden, read_at);
  return hidden;
}

// The last component of a program path, trailing separators ignored.
std::string_view LastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Copies the rest of `from` to `to` with copy_file_range(), falling back to
// read/write when the kernel cannot copy between these two files.
bool CopyContent(int from, int to) {
  for (;;) {
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, kCopyChunk, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return false;
  }
  std::string buffer;
  try {
    buffer.resize(kCopyChunk);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (;;) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
  }
}

// A copy takes over the permission bits, the last-write time and the DOS
// attribute of its source, as a copy does on the system these programs come
// from. Best effort: the content is what matters.
void CopyMetadata(int from, const struct stat& info, int to) {
  fchmod(to, info.st_mode & 0777);
  char text[kDosAttributeTextMax + 1];
  ssize_t length = fgetxattr(from, kDosAttributeName, text, kDosAttributeTextMax);
  if (length >= 0) {
    fsetxattr(to, kDosAttributeName, text, static_cast<size_t>(length), 0);
  } else {
    fremovexattr(to, kDosAttributeName);
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = info.st_mtim;
  futimens(to, times);
}

// Removes the entry `name` of the directory `parent` with everything below
// it, never following a symbolic link.
bool RemoveTreeAt(int parent, const char* name, int depth) {
  if (depth > kMaxTreeDepth) return false;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_dir = fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (is_dir) {
      ok = RemoveTreeAt(fd, entry->d_name, depth + 1) && ok;
    } else if (unlinkat(fd, entry->d_name, 0) != 0) {
      ok = false;
    }
  }
  closedir(dir);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// True when the entry is a directory, following a symbolic link the way an
// ordinary open() would; a dangling link is not a directory.
bool EntryIsDirectory(int dir_fd, const char* name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat info {};
  return fstatat(dir_fd, name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

bool EntryIsDirectory(int dir_fd, const struct dirent64& entry) {
  return EntryIsDirectory(dir_fd, entry.d_name, entry.d_type);
}

// Reads the entries of an open folder with getdents64(), which needs no
// directory stream (fdopendir() costs an fstat and an fcntl per folder).
class EntryReader {
 public:
  explicit EntryReader(int fd) : fd_(fd) {}
  // The next entry other than "." and "..", or nullptr at the end or on an
  // error. Valid until the next call.
  const struct dirent64* Next() {
    for (;;) {
      if (offset_ >= filled_) {
        ssize_t n = getdents64(fd_, buffer_, sizeof(buffer_));
        if (n <= 0) return nullptr;
        filled_ = static_cast<size_t>(n);
        offset_ = 0;
      }
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_ + offset_);
      offset_ += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
  }

 private:
  // Room for several hundred entries per call.
  static constexpr size_t kBufferBytes = 32768;
  int fd_;
  alignas(struct dirent64) char buffer_[kBufferBytes];
  size_t filled_ = 0;
  size_t offset_ = 0;
};

// "." and ".." name the folder itself or its parent, not a hidden entry.
bool HasHiddenName(std::string_view path) {
  std::string_view name = LastComponent(path);
  return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

}  // namespace

EntryInfo EntryInfoOf(std::string_view path, const std::string& native, int fd,
                      const struct stat& info) {
  EntryInfo entry;
  entry.is_directory = S_ISDIR(info.st_mode);
  entry.size = entry.is_directory ? -1 : static_cast<int64_t>(info.st_size);
  entry.written = FileTime{.seconds = static_cast<int64_t>(info.st_mtim.tv_sec),
                           .nanoseconds = static_cast<int64_t>(info.st_mtim.tv_nsec)};
  entry.hidden = HasHiddenName(path) || HasHiddenBit(native, fd, info);
  return entry;
}

std::string NativePath(std::string_view path) { return Gb18030ToUtf8(path); }

bool PathExists(std::string_view path) { return StatNative(NativePath(path)).has_value(); }

bool IsDirectory(std::string_view path) {
  auto info = StatNative(NativePath(path));
  return info && S_ISDIR(info->st_mode);
}

int64_t FileSize(std::string_view path) {
  auto info = StatNative(NativePath(path));
  if (!info || S_ISDIR(info->st_mode)) return -1;
  return static_cast<int64_t>(info->st_size);
}

std::optional<FileTime> LastWriteTime(std::string_view path) {
  auto info = StatNative(NativePath(path));
  if (!info) return std::nullopt;
  return FileTime{.seconds = static_cast<int64_t>(info->st_mtim.tv_sec),
                  .nanoseconds = static_cast<int64_t>(info->st_mtim.tv_nsec)};
}

bool IsHidden(std::string_view path) {
  std::string native = NativePath(path);
  auto info = StatNative(native);
  if (!info) return true;
  return HasHiddenName(path) || HasHiddenBit(native, -1, *info);
}

std::optional<EntryInfo> InspectEntry(std::string_view path) {
  std::string native = NativePath(path);
  auto info = StatNative(native);
  if (!info) return std::nullopt;
  return EntryInfoOf(path, native, -1, *info);
}

// Opened first and asked through the descriptor, so the status, the
// attribute and the bytes sent later all belong to one file even when the
// name is replaced meanwhile. O_NONBLOCK keeps a FIFO under the name from
// blocking; a folder or anything else that is not a regular file is closed
// again at once.
std::optional<OpenedEntry> OpenEntry(std::string_view path) {
  std::string native = NativePath(path);
  struct stat info {};
  Fd fd(OpenNative(native, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.ok()) {
    if (fstat(fd.get(), &info) != 0) return std::nullopt;
  } else if (errno == ENOENT || errno == ENOTDIR || stat(native.c_str(), &info) != 0) {
    return std::nullopt;
  }
  OpenedEntry entry{.info = EntryInfoOf(path, native, fd.get(), info), .file = std::nullopt};
  if (fd.ok() && S_ISREG(info.st_mode)) entry.file = ReadableFile(fd.Release());
  return entry;
}

std::optional<std::string> ReadFile(std::string_view path) {
  struct stat info {};
  Fd fd(OpenRegularForReading(NativePath(path), &info));
  if (!fd.ok()) return std::nullopt;
  try {
    std::string content;
    content.resize(static_cast<size_t>(info.st_size));
    int64_t got = PreadAll(fd.get(), 0, content.data(), info.st_size);
    if (got < 0) return std::nullopt;
    content.resize(static_cast<size_t>(got));
    // The file may have grown since fstat(); take the rest as well.
    char more[4096];
    for (;;) {
      ssize_t n = pread(fd.get(), more, sizeof(more), static_cast<off_t>(content.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      content.append(more, static_cast<size_t>(n));
    }
    return content;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string ReadFileRange(std::string_view path, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) return std::string();
  struct stat info {};
  Fd fd(OpenRegularForReading(NativePath(path), &info));
  if (!fd.ok()) return std::string();
  int64_t size = std::max<int64_t>(info.st_size, 0);
  if (offset >= size) return std::string();
  int64_t count = std::min(length, size - offset);
  try {
    std::string bytes;
    bytes.resize(static_cast<size_t>(count));
    int64_t got = PreadAll(fd.get(), offset, bytes.data(), count);
    if (got < 0) return std::string();
    bytes.resize(static_cast<size_t>(got));
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

bool WriteFile(std::string_view path, std::string_view bytes) {
  Fd fd(OpenNative(NativePath(path), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666));
  if (!fd.ok()) return false;
  bool written = WriteAll(fd.get(), bytes);
  return fd.Close() && written;
}

// One write() per call where possible: with O_APPEND each write lands whole
// at the end, so lines appended by several threads do not interleave.
std::string LastErrorText() {
  int error = errno;
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
}

bool AppendFile(std::string_view path, std::string_view bytes) {
  Fd fd(OpenNative(NativePath(path), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0666));
  if (!fd.ok()) return false;
  bool written = AppendOrCutBack(fd.get(), bytes);
  return fd.Close() && written;
}

bool CopyFile(std::string_view from, std::string_view to, bool replace) {
  struct stat info {};
  Fd source(OpenRegularForReading(NativePath(from), &info));
  if (!source.ok()) return false;
  std::string target = NativePath(to);
  if (replace) {
    // Truncating the target would destroy the source when both are one file.
    auto existing = StatNative(target);
    if (existing && existing->st_dev == info.st_dev && existing->st_ino == info.st_ino)
      return false;
  }
  int flags = O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_EXCL);
  Fd copy(OpenNative(target, flags, 0666));
  if (!copy.ok()) return false;
  bool ok = CopyContent(source.get(), copy.get());
  if (ok) CopyMetadata(source.get(), info, copy.get());
  ok = copy.Close() && ok;
  if (!ok && !replace) unlink(target.c_str());
  return ok;
}

// renameat2(RENAME_NOREPLACE) checks and renames in one step. File systems
// without it get link()+unlink(), which fails on an existing target as well;
// directories (which cannot be linked) and file systems without hard links
// fall back to a check before rename(). Across file systems a file is copied
// and the original deleted, as a move between volumes does elsewhere.
bool MoveFile(std::string_view from, std::string_view to) {
  std::string source = NativePath(from);
  std::string target = NativePath(to);
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  int error = errno;
  if (error == EXDEV) {
    struct stat info {};
    if (lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (!CopyFile(from, to, false)) return false;
    return unlink(source.c_str()) == 0;
  }
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return false;
  struct stat info {};
  if (lstat(source.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    if (link(source.c_str(), target.c_str()) == 0) return unlink(source.c_str()) == 0;
    if (errno != EPERM && errno != EOPNOTSUPP) return false;
  }
  struct stat existing {};
  if (lstat(target.c_str(), &existing) == 0) return false;
  return rename(source.c_str(), target.c_str()) == 0;
}

bool ReplaceFile(std::string_view from, std::string_view to) {
  return rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool TruncateFile(std::string_view path, int64_t size) {
  if (size < 0) return false;
  return truncate(NativePath(path).c_str(), static_cast<off_t>(size)) == 0;
}

// A file without any write permission bit is read-only (attribute bit 1),
// and a read-only file is not deleted, as on the system these programs come
// from; a link is judged by itself, not by what it points to.
bool DeleteFile(std::string_view path) {
  std::string native = NativePath(path);
  struct stat info {};
  if (lstat(native.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (S_ISREG(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    errno = EACCES;
    return false;
  }
  return unlink(native.c_str()) == 0;
}

bool CreateDirectory(std::string_view path) { return mkdir(NativePath(path).c_str(), 0777) == 0; }

// A symbolic link to a folder is removed as a link; what it points to stays.
bool RemoveDirectoryTree(std::string_view path) {
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat info {};
  if (lstat(native.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    struct stat target {};
    if (stat(native.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return false;
    return unlink(native.c_str()) == 0;
  }
  if (!S_ISDIR(info.st_mode)) return false;
  return RemoveTreeAt(AT_FDCWD, native.c_str(), 0);
}

std::vector<std::string> ListDirectory(std::string_view dir, std::string_view pattern,
                                       EntryKind kind) {
  std::vector<std::string> names;
  Fd fd(OpenNative(NativePath(dir), O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return names;
  std::string native_pattern = NativePath(pattern);
  try {
    auto reader = std::make_unique<EntryReader>(fd.get());
    while (const struct dirent64* entry = reader->Next()) {
      std::string_view name = entry->d_name;
      if (!WildcardMatch(native_pattern, name)) continue;
      if (kind != EntryKind::kAny &&
          EntryIsDirectory(fd.get(), *entry) != (kind == EntryKind::kDirectories))
        continue;
      names.push_back(Utf8ToGb18030(name));
    }
  } catch (const std::bad_alloc&) {
    names.clear();
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Entry `native_name` of the folder open as `fd` (`native_dir`, ending with
// "/"), as ListEntries tells it; false when it vanished or its link leads
// nowhere.
bool AddEntry(int fd, const std::string& native_dir, const char* native_name,
              std::vector<FolderEntry>& entries) {
  struct stat info {};
  if (fstatat(fd, native_name, &info, 0) != 0) return false;
  std::string name = Utf8ToGb18030(native_name);
  // The name rule looks at the name alone; the attribute, when it has to
  // be read, by the entry's full path.
  EntryInfo entry_info = EntryInfoOf(name, native_dir + native_name, -1, info);
  entries.push_back(FolderEntry{.name = std::move(name), .info = entry_info});
  return true;
}

void SortByName(std::vector<FolderEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
}

}  // namespace

std::vector<FolderEntry> ListEntries(std::string_view dir) {
  std::vector<FolderEntry> entries;
  std::string native_dir = NativePath(dir);
  Fd fd(OpenNative(native_dir, O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return entries;
  if (native_dir.empty() || native_dir.back() != '/') native_dir += '/';
  try {
    auto reader = std::make_unique<EntryReader>(fd.get());
    while (const struct dirent64* entry = reader->Next())
      AddEntry(fd.get(), native_dir, entry->d_name, entries);
  } catch (const std::bad_alloc&) {
    entries.clear();
  }
  SortByName(entries);
  return entries;
}

FolderScan ScanFolder(std::string_view dir, std::string_view file_pattern) {
  FolderScan scan;
  std::string native_dir = NativePath(dir);
  Fd fd(OpenNative(native_dir, O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return scan;
  if (native_dir.empty() || native_dir.back() != '/') native_dir += '/';
  const std::string native_pattern = NativePath(file_pattern);
  try {
    // The names and types of the one enumeration; the status of each entry
    // is asked only when no file matches.
    struct Named {
      std::string name;
      unsigned char type;
    };
    std::vector<Named> named;
    {
      auto reader = std::make_unique<EntryReader>(fd.get());
      while (const struct dirent64* entry = reader->Next())
        named.push_back(Named{.name = entry->d_name, .type = entry->d_type});
    }
    for (const Named& entry : named)
      if (WildcardMatch(native_pattern, entry.name) &&
          !EntryIsDirectory(fd.get(), entry.name.c_str(), entry.type))
        scan.matching_files.push_back(Utf8ToGb18030(entry.name));
    if (!scan.matching_files.empty()) {
      std::sort(scan.matching_files.begin(), scan.matching_files.end());
      return scan;
    }
    scan.entries.reserve(named.size());
    for (const Named& entry : named) AddEntry(fd.get(), native_dir, entry.name.c_str(), scan.entries);
  } catch (const std::bad_alloc&) {
    scan.matching_files.clear();
    scan.entries.clear();
  }
  SortByName(scan.entries);
  return scan;
}

std::optional<ReadableFile> ReadableFile::Open(std::string_view path) {
  struct stat info {};
  int fd = OpenRegularForReading(NativePath(path), &info);
  if (fd < 0) return std::nullopt;
  return ReadableFile(fd);
}

ReadableFile ReadableFile::FromContent(std::shared_ptr<const std::string> content) {
  ReadableFile file(-1);
  file.content_ = std::move(content);
  return file;
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(other.fd_), content_(std::move(other.content_)) {
  other.fd_ = -1;
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    content_ = std::move(other.content_);
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) close(fd_);
}

// The size now, not at opening: a spool file grows while it is searched.
int64_t ReadableFile::Size() const {
  if (content_) return static_cast<int64_t>(content_->size());
  struct stat info {};
  if (fd_ < 0 || fstat(fd_, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

int64_t ReadableFile::ReadAt(int64_t offset, char* buffer, int64_t length) const {
  if (offset < 0 || length < 0) return -1;
  if (content_) {
    const int64_t size = static_cast<int64_t>(content_->size());
    const int64_t got = offset >= size ? 0 : std::min(length, size - offset);
    if (got > 0) std::memcpy(buffer, content_->data() + offset, static_cast<size_t>(got));
    return got;
  }
  if (fd_ < 0) return -1;
  return PreadAll(fd_, offset, buffer, length);
}

}  // namespace zelmor::platform
