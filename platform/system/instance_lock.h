// One running copy of a program per folder: the first copy takes a lock on
// a file there and holds it until it ends (also when it crashes: the system
// releases it); a second copy finds the lock taken and learns the holder's
// process id. Paths are program text (GB18030). Thread-safe.
#pragma once

#include <memory>
#include <string_view>

namespace zelmor::platform {

class InstanceLock {
 public:
  // Takes the lock on `path` (creating the file) and records this process's
  // id in it; nullptr when another process holds it or the file cannot be
  // made. With `error`, that tells the two apart: empty when another process
  // holds the lock, the system's reason when the file cannot be opened.
  static std::unique_ptr<InstanceLock> Acquire(std::string_view path,
                                               std::string* error = nullptr);
  ~InstanceLock();  // releases the lock; the file stays
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The process id recorded by the process that holds the lock on `path`, or
// -1 when nobody holds it.
int InstanceLockHolder(std::string_view path);

}  // namespace zelmor::platform
