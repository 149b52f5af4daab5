// Child processes through posix_spawn: glibc reports a failed exec as the
// call's result, resets the signal dispositions and mask for the child and
// applies the session, directory and descriptor changes in the child before
// the program runs, so nothing here runs between fork and exec.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/files/files.h"
#include "platform/system/child_process.h"
#include "platform/text/text_codec.h"

extern char** environ;

namespace zelmor::platform {

namespace {

// The children started here and not yet reaped: process-wide, because any
// part of the program may start one and the reaper collects them all.
struct Children {
  std::mutex mutex;
  std::vector<pid_t> pids;  // guarded by mutex
};

Children& StartedChildren() {
  static Children* children = new Children;  // never destroyed: used until exit
  return *children;
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool Prepare(const std::string& working_directory) {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    return posix_spawnattr_setflags(&attributes_, flags) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           // Sockets, locks and files of the caller stay with the caller.
           posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
           (working_directory.empty() ||
            posix_spawn_file_actions_addchdir_np(&actions_, working_directory.c_str()) == 0);
  }

  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

int StartChildProcess(const std::vector<std::string>& argv, std::string_view working_directory) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<std::string> native;
  native.reserve(argv.size());
  native.push_back(NativePath(argv[0]));
  for (size_t i = 1; i < argv.size(); ++i) native.push_back(Gb18030ToUtf8(argv[i]));
  std::vector<char*> args;
  for (std::string& arg : native) args.push_back(arg.data());
  args.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.Prepare(working_directory.empty() ? std::string() : NativePath(working_directory)))
    return -1;
  Children& children = StartedChildren();
  // Held across the spawn so a reaper on another thread never sees the new
  // child before it is listed.
  std::lock_guard<std::mutex> lock(children.mutex);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], setup.actions(), setup.attributes(), args.data(), environ) != 0)
    return -1;
  children.pids.push_back(pid);
  return static_cast<int>(pid);
}

int ReapChildProcesses() {
  Children& children = StartedChildren();
  std::lock_guard<std::mutex> lock(children.mutex);
  int reaped = 0;
  auto ended = [&reaped](pid_t pid) {
    pid_t result;
    do {
      result = waitpid(pid, nullptr, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // ECHILD: someone else collected it; it is gone all the same.
    bool gone = result == pid || (result < 0 && errno == ECHILD);
    if (gone) ++reaped;
    return gone;
  };
  children.pids.erase(std::remove_if(children.pids.begin(), children.pids.end(), ended),
                      children.pids.end());
  return reaped;
}

}  // namespace zelmor::platform
