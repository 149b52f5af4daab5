#include "monitor/system_ports.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/net/http_probe.h"
#include "platform/system/child_process.h"

namespace zelmor::monitor {

std::vector<platform::ProcessEntry> SystemProcesses::Snapshot() {
  return platform::SnapshotProcesses();
}

int SystemProcesses::Start(const std::vector<std::string>& argv,
                           const std::string& working_directory) {
  return platform::StartChildProcess(argv, working_directory);
}

void SystemProcesses::Terminate(const platform::ProcessEntry& process) {
  platform::TerminateProcess(process);
}

void SystemProcesses::Kill(const platform::ProcessEntry& process) {
  platform::KillProcess(process);
}

bool SystemProcesses::IsRunning(const platform::ProcessEntry& process) {
  return platform::IsProcessRunning(process);
}

void SystemProcesses::Reap() { platform::ReapChildProcesses(); }

int64_t SystemClock::Now() { return platform::UnixNow(); }

int64_t SystemClock::NowNanoseconds() { return platform::UnixNowNanoseconds(); }

platform::DateTime SystemClock::Local(int64_t unix_seconds) {
  return platform::LocalFromUnix(unix_seconds);
}

void SystemClock::Sleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::vector<bool> SystemHttpProbe::Probe(const std::vector<platform::ProbeTarget>& targets,
                                         int timeout_ms) {
  return platform::ProbeHttpServers(targets, timeout_ms);
}

std::optional<platform::DiskSpace> SystemDisks::Query(std::string_view path) {
  return platform::QueryDiskSpace(path);
}

// Counts the running threads, which decrement it as their last act. The
// threads are detached (a finished job leaves nothing to join) and hold this
// by shared pointer, so it outlives them all.
struct ThreadWorkers::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;  // guarded by mutex
};

ThreadWorkers::ThreadWorkers() : shared_(std::make_shared<Shared>()) {}

ThreadWorkers::~ThreadWorkers() { Shutdown(); }

void ThreadWorkers::Run(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->running;
  }
  std::thread([shared = shared_, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->running;
    shared->ended.notify_all();
  }).detach();
}

void ThreadWorkers::Shutdown() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->ended.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs),
                          [this] { return shared_->running == 0; });
}

}  // namespace zelmor::monitor
