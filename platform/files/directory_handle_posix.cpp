/*
 * Implements DirectoryHandle on POSIX with a single directory descriptor. Each call reaches its
 * file by name with an *at call relative to that descriptor, so no path is walked again. Each
 * per-file method opens, uses and closes its own descriptor, and new files get mode 0600 when they
 * are created. Appends go to AppendOrCutBack and whole rewrites go to RewriteInPlace.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/files/append_internal.h"
#include "platform/files/directory_handle.h"
#include "platform/files/files.h"
#include "platform/files/rewrite_internal.h"

namespace zelmor::platform {

namespace {

// Every file made through a handle holds request data: this account alone
// reads and writes it. Given at creation, so no second call sets it.
constexpr mode_t kPrivateFile = 0600;

// System calls need a NUL-terminated name, and a string_view need not end in one.
std::string Name(std::string_view name) { return std::string(name); }

// Retries on EINTR and resumes after short writes. A write of zero bytes or an error gives false.
// Empty input is true and writes nothing.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<DirectoryHandle> DirectoryHandle::Open(std::string_view path) {
  int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DirectoryHandle(fd);
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Without the self check, a handle moved onto itself would close its own descriptor and then keep
// it.
DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool DirectoryHandle::Removed() const {
  // A removed directory keeps its inode while it is open, with no links.
  struct stat info;
  // A failed fstat also counts as removed.
  return ::fstat(fd_, &info) != 0 || info.st_nlink == 0;
}

bool DirectoryHandle::Append(std::string_view name, std::string_view bytes) const {
  int fd =
      ::openat(fd_, Name(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return false;
  bool ok = AppendOrCutBack(fd, bytes);
  // Closing is always done. The result is true only if both the append and close succeeded.
  return ::close(fd) == 0 && ok;
}

NewFile DirectoryHandle::CreateNew(std::string_view name, std::string_view bytes) const {
  const std::string native = Name(name);
  // O_EXCL makes the existence check and the creation one step, so an existing file is never
  // written. EEXIST gives kExists, and any other error gives kFailed.
  int fd = ::openat(fd_, native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return errno == EEXIST ? NewFile::kExists : NewFile::kFailed;
  bool ok = WriteAll(fd, bytes);
  if (::close(fd) != 0) ok = false;
  if (ok) return NewFile::kCreated;
  ::unlinkat(fd_, native.c_str(), 0);
  return NewFile::kFailed;
}

bool DirectoryHandle::Write(std::string_view name, std::string_view bytes,
                            std::optional<int64_t> size_before) const {
  // There is no O_TRUNC here: RewriteInPlace sets the content on the same inode, and the tests
  // check that st_ino is unchanged.
  int fd = ::openat(fd_, Name(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return false;
  const bool ok = RewriteInPlace(fd, bytes, size_before);
  return ::close(fd) == 0 && ok;
}

int64_t DirectoryHandle::Size(std::string_view name) const {
  struct stat info;
  // Flags 0 follows a link. A folder or any other file that is not regular gives -1, the same as a
  // missing file.
  if (::fstatat(fd_, Name(name).c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

std::string DirectoryHandle::ReadRange(std::string_view name, int64_t offset,
                                       int64_t length) const {
  std::string out;
  // A negative offset or a length of zero or less gives an empty string, with no file opened.
  if (offset < 0 || length <= 0) return out;
  // O_NONBLOCK stops a FIFO from blocking the open, and the S_ISREG check below rejects it.
  int fd = ::openat(fd_, Name(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && offset < info.st_size) {
    // For example, with size 100, offset 90 and length 50, want is min(50, 10) = 10.
    int64_t want = std::min<int64_t>(length, info.st_size - offset);
    out.resize(static_cast<size_t>(want));
    int64_t done = 0;
    while (done < want) {
      ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(want - done), offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    // If the file shrank or a read failed, the result is cut to what was read, so it holds no zero
    // filler.
    out.resize(static_cast<size_t>(done));
  }
  ::close(fd);
  return out;
}

NewFile DirectoryHandle::MoveNoReplace(std::string_view from, std::string_view to) const {
  if (::renameat2(fd_, Name(from).c_str(), fd_, Name(to).c_str(), RENAME_NOREPLACE) == 0)
    return NewFile::kCreated;
  // Only EINVAL and ENOSYS fall back to the hard link. Other errors map EEXIST to kExists and the
  // rest to kFailed.
  if (errno != EINVAL && errno != ENOSYS)
    return errno == EEXIST ? NewFile::kExists : NewFile::kFailed;
  // File systems without the no-replace rename: a hard link fails when the
  // target exists, which gives the same rule.
  if (::linkat(fd_, Name(from).c_str(), fd_, Name(to).c_str(), 0) != 0)
    return errno == EEXIST ? NewFile::kExists : NewFile::kFailed;
  // Until this unlink runs, the file has both names. If it fails, both are left and the result is
  // kFailed.
  return ::unlinkat(fd_, Name(from).c_str(), 0) == 0 ? NewFile::kCreated : NewFile::kFailed;
}

bool DirectoryHandle::Replace(std::string_view from, std::string_view to) const {
  // Unlike MoveNoReplace, this replaces an existing `to`.
  return ::renameat(fd_, Name(from).c_str(), fd_, Name(to).c_str()) == 0;
}

bool DirectoryHandle::Truncate(std::string_view name, int64_t size) const {
  // There is no O_CREAT, so a missing file fails. ftruncate can also make a file longer.
  int fd = ::openat(fd_, Name(name).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

bool DirectoryHandle::Delete(std::string_view name) const {
  // ENOENT counts as success. A folder makes unlinkat fail, so the result is false.
  return ::unlinkat(fd_, Name(name).c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace zelmor::platform
