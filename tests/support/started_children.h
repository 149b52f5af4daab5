// Polling with a bound, and the programs a test starts as children: each is
// killed and reaped when the test's object goes away, so none outlives the
// test or stays a zombie. Test-only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/system/child_process.h"

namespace zelmor::testing {

// Polls `condition` every 10 ms until it holds or `ms` have passed. The
// bound only limits a failing run: a loaded machine may be slow.
inline bool Eventually(const std::function<bool()>& condition, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class StartedChildren {
 public:
  StartedChildren() = default;
  StartedChildren(const StartedChildren&) = delete;
  StartedChildren& operator=(const StartedChildren&) = delete;
  ~StartedChildren() {
    // A child the test already reaped may have passed its id on: only our
    // own children are killed.
    for (int pid : pids_)
      if (IsOwnChild(pid)) kill(pid, SIGKILL);
    Eventually([this] {
      platform::ReapChildProcesses();
      for (int pid : pids_)
        if (platform::PathExists("/proc/" + std::to_string(pid))) return false;
      return true;
    });
  }

  // StartChildProcess, remembering the process.
  int Start(const std::vector<std::string>& argv, const std::string& directory) {
    int pid = platform::StartChildProcess(argv, directory);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

 private:
  static bool IsOwnChild(int pid) {
    auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    size_t paren = stat->rfind(')');
    if (paren == std::string::npos) return false;
    // After ") " come the state and the parent's id.
    return std::atoi(stat->c_str() + paren + 4) == getpid();
  }

  std::vector<int> pids_;
};

}  // namespace zelmor::testing
