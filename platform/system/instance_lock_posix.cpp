// flock() on an open file description: released when the holder closes it or
// ends. The descriptor is close-on-exec, so programs the holder starts never
// inherit (and never prolong) the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/files/files.h"
#include "platform/system/instance_lock.h"

namespace zelmor::platform {

std::unique_ptr<InstanceLock> InstanceLock::Acquire(std::string_view path, std::string* error) {
  if (error != nullptr) error->clear();
  int fd = open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error != nullptr) *error = LastErrorText();
    return nullptr;
  }
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (error != nullptr && errno != EWOULDBLOCK) *error = LastErrorText();
    close(fd);
    return nullptr;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  bool written = ftruncate(fd, 0) == 0 &&
                 pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  (void)written;  // the lock holds without the id; a second copy then only exits
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { close(fd_); }

int InstanceLockHolder(std::string_view path) {
  int fd = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // A shared lock that can be had means nobody holds the exclusive one.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    close(fd);
    return -1;
  }
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  if (n <= 0) return -1;
  long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? static_cast<int>(pid) : -1;
}

}  // namespace zelmor::platform
