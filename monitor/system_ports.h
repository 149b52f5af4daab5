// The real processes, clock and worker threads behind the monitor's ports.
// The window-side ports (timers, dialogs, balloons, the window thread) come
// with the views.
#pragma once

#include <memory>

#include "monitor/ports.h"

namespace zelmor::monitor {

class SystemProcesses : public Processes {
 public:
  std::vector<platform::ProcessEntry> Snapshot() override;
  int Start(const std::vector<std::string>& argv, const std::string& working_directory) override;
  void Terminate(const platform::ProcessEntry& process) override;
  void Kill(const platform::ProcessEntry& process) override;
  bool IsRunning(const platform::ProcessEntry& process) override;
  void Reap() override;
};

class SystemClock : public Clock {
 public:
  int64_t Now() override;
  int64_t NowNanoseconds() override;
  platform::DateTime Local(int64_t unix_seconds) override;
  void Sleep(int milliseconds) override;
};

class SystemHttpProbe : public HttpProbe {
 public:
  std::vector<bool> Probe(const std::vector<platform::ProbeTarget>& targets,
                          int timeout_ms) override;
};

class SystemDisks : public Disks {
 public:
  std::optional<platform::DiskSpace> Query(std::string_view path) override;
};

// One thread per piece of work. Shutdown waits up to kShutdownWaitMs for
// running work to end and leaves the rest running detached.
class ThreadWorkers : public Workers {
 public:
  static constexpr int kShutdownWaitMs = 200;

  ThreadWorkers();
  ~ThreadWorkers() override;  // Shutdown
  void Run(std::function<void()> work) override;
  void Shutdown() override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelmor::monitor
