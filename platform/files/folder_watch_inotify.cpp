// Linux side of folder_watch.h, over inotify(7). The kernel queues an event
// before the system call that caused it returns, so a look at the queue
// after an edit always finds it. A look at an empty queue is one
// ioctl(FIONREAD), which succeeds; the queue is read only when it holds
// something.
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/files/files.h"
#include "platform/files/folder_watch.h"

namespace zelmor::platform {

namespace {

// Entries appearing, going or being renamed over, and the folder itself
// going. Writes to the files inside are watched on the files themselves,
// which also sees writes made through another hard link.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// IN_ATTRIB covers permissions and the link count, which a rename over the
// file or a new hard link to it changes.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { close(fd_); }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  int WatchFolder(std::string_view folder) override {
    int watch = inotify_add_watch(fd_, NativePath(folder).c_str(), kFolderEvents);
    return watch >= 0 ? watch : kUnwatchable;
  }

  int WatchFile(std::string_view path) override {
    const std::string native = NativePath(path);
    struct stat info {};
    if (lstat(native.c_str(), &info) != 0) return errno == ENOENT ? kMissing : kUnwatchable;
    if (S_ISLNK(info.st_mode)) return kUnwatchable;
    int watch = inotify_add_watch(fd_, native.c_str(), kFileEvents);
    if (watch >= 0) return watch;
    return errno == ENOENT ? kMissing : kUnwatchable;
  }

  void Unwatch(int watch) override { inotify_rm_watch(fd_, watch); }

  int NativeHandle() const override { return fd_; }

  void Collect(std::vector<Change>& changes) override {
    int queued = 0;
    while (ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) {
      try {
        buffer_.resize(static_cast<size_t>(queued));
      } catch (const std::bad_alloc&) {
        changes.push_back(Change{});  // kLost: the caller starts over
        return;
      }
      ssize_t got = read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        changes.push_back(Change{});
        return;
      }
      Decode(std::string_view(buffer_.data(), static_cast<size_t>(got)), changes);
    }
  }

 private:
  static void Decode(std::string_view events, std::vector<Change>& changes) {
    while (events.size() >= sizeof(inotify_event)) {
      inotify_event event;
      std::memcpy(&event, events.data(), sizeof(event));
      const size_t size = sizeof(inotify_event) + event.len;
      if (events.size() < size) break;
      // The name is padded with NULs to an aligned length.
      std::string_view name = events.substr(sizeof(inotify_event), event.len);
      name = name.substr(0, name.find('\0'));
      changes.push_back(Classify(event, name));
      events.remove_prefix(size);
    }
  }

  static Change Classify(const inotify_event& event, std::string_view name) {
    Change change;
    change.watch = event.wd;
    if (event.mask & IN_Q_OVERFLOW)
      change.kind = ChangeKind::kLost;
    else if (event.mask & IN_IGNORED)
      change.kind = ChangeKind::kEnded;
    else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
      change.kind = ChangeKind::kGone;
    else if (name.empty())
      change.kind = ChangeKind::kContent;
    else
      change.kind = ChangeKind::kEntry;
    if (change.kind == ChangeKind::kEntry) change.name = std::string(name);
    return change;
  }

  int fd_;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::Create() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  try {
    return std::make_unique<InotifyWatch>(fd);
  } catch (const std::bad_alloc&) {
    close(fd);
    return nullptr;
  }
}

}  // namespace zelmor::platform
