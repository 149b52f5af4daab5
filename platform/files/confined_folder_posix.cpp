// POSIX side of confined_folder.h. Every open carries O_NOFOLLOW and
// O_CLOEXEC; folders on the way are held as O_PATH descriptors only as long
// as the call needs them.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/files/confined_folder.h"
#include "platform/files/files.h"

namespace zelmor::platform {

namespace {

using Resolution = ConfinedFolder::Resolution;

// Closes a descriptor on scope exit, keeping errno as the failing call left it.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(-1); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// True for "a/b/c": no leading, trailing or doubled "/", no "." or "..".
bool IsPlainRelative(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// openat2(2) confined to `dir`: any link, "..", or absolute link refused by
// the kernel. ENOSYS where the kernel has none; a sandbox may answer EPERM.
int OpenWithKernel(int dir, const std::string& relative, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The same confinement by hand: each folder on the way opened by its one
// name with O_NOFOLLOW, so no name can be a link, and ".." never occurs.
int OpenByWalk(int dir, std::string_view relative, int flags, mode_t mode) {
  ScopedFd current;
  int at = dir;
  for (;;) {
    size_t slash = relative.find('/');
    std::string name(relative.substr(0, slash));
    if (slash == std::string_view::npos) {
      int fd;
      do {
        fd = openat(at, name.c_str(), flags, mode);
      } while (fd < 0 && errno == EINTR);
      return fd;
    }
    int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.Reset(next);
    at = next;
    relative.remove_prefix(slash + 1);
  }
}

// Opens the native `relative` below `dir` without following any link; -1
// with errno set when it cannot.
int OpenBeneath(int dir, const std::string& relative, int flags, mode_t mode,
                Resolution resolution) {
  if (!IsPlainRelative(relative)) {
    errno = EXDEV;
    return -1;
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (resolution == Resolution::kBest) {
    int fd = OpenWithKernel(dir, relative, flags, mode);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  }
  return OpenByWalk(dir, relative, flags, mode);
}

// "a/b" and "c" of "a/b/c"; an empty folder part for a bare name.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

ConfinedFolder::File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ConfinedFolder::File& ConfinedFolder::File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConfinedFolder::File::~File() { Close(); }

bool ConfinedFolder::File::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ConfinedFolder::File::Close() {
  int fd = std::exchange(fd_, -1);
  return fd < 0 || close(fd) == 0;
}

std::unique_ptr<ConfinedFolder> ConfinedFolder::Open(std::string_view path, Resolution resolution) {
  int fd = open(NativePath(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ConfinedFolder>(new ConfinedFolder(fd, resolution));
}

ConfinedFolder::~ConfinedFolder() { close(fd_); }

bool ConfinedFolder::CreateFolders(std::string_view relative) const {
  std::string native = NativePath(relative);
  if (native.empty()) return true;
  if (!IsPlainRelative(native)) return false;
  ScopedFd current;
  int at = fd_;
  std::string_view rest = native;
  for (;;) {
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    // mkdirat() never follows a link in the last name: it fails with EEXIST,
    // and the open below then refuses the link.
    if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return false;
    int next = OpenBeneath(at, name, O_PATH | O_DIRECTORY, 0, resolution_);
    if (next < 0) return false;
    current.Reset(next);
    at = next;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<ConfinedFolder::File> ConfinedFolder::CreateFile(std::string_view relative) const {
  // No O_TRUNC: the file is emptied only once it is known to be a regular
  // file. O_NONBLOCK keeps a FIFO under the name from blocking the open.
  ScopedFd fd(OpenBeneath(fd_, NativePath(relative), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY,
                          0666, resolution_));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size != 0 && ftruncate(fd.get(), 0) != 0) return std::nullopt;
  return File(fd.Release());
}

bool ConfinedFolder::DeleteFile(std::string_view relative) const {
  std::string native = NativePath(relative);
  if (!IsPlainRelative(native)) return false;
  auto [folder, name] = SplitLast(native);
  ScopedFd parent;
  if (!folder.empty()) {
    parent.Reset(OpenBeneath(fd_, folder, O_PATH | O_DIRECTORY, 0, resolution_));
    if (parent.get() < 0) return false;
  }
  return unlinkat(folder.empty() ? fd_ : parent.get(), name.c_str(), 0) == 0;
}

}  // namespace zelmor::platform
