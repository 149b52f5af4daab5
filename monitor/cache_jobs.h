// Cache cleaning jobs: each job deletes what a cache holds on a worker
// thread of its own and then reports back on the window thread. The global
// cache is every file under Tmp (its folders stay); a site's local cache is
// every folder under Pool/<id>/Customers (files lying directly in Customers
// stay). A job checks its stop flag before each delete, so StopAll ends
// every job within one delete. Start and StopAll: window thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitor/ports.h"

namespace zelmor::monitor {

// What one job removed.
struct CleanStats {
  int64_t files = 0;
  int64_t folders = 0;
  int64_t bytes = 0;  // the sizes of the removed files
  bool operator==(const CleanStats&) const = default;
};

// The two workers' bodies, for any thread: what cannot be deleted (in use,
// already gone with its parent) is skipped and not counted.
CleanStats CleanGlobalCache(const std::string& root, const std::atomic<bool>& stop);
CleanStats CleanLocalCache(const std::string& root, const std::atomic<bool>& stop);

class CacheJobs {
 public:
  enum class Kind { kGlobal, kLocal };

  CacheJobs(Workers& workers, WindowThread& window_thread);
  ~CacheJobs();  // StopAll
  CacheJobs(const CacheJobs&) = delete;
  CacheJobs& operator=(const CacheJobs&) = delete;

  // Starts a job over `root` and returns its number (positive, never
  // reused). `done` runs on the window thread when the job has ended, with
  // what it removed, unless StopAll came first.
  int Start(Kind kind, std::string root, std::function<void(int job, CleanStats stats)> done);

  // Stops every running job and waits a moment for them; no `done` runs
  // afterwards.
  void StopAll();

 private:
  struct Shared;
  Workers& workers_;
  WindowThread& window_thread_;
  std::shared_ptr<Shared> shared_;
  int next_job_ = 1;
};

}  // namespace zelmor::monitor
