#include "monitor/cache_jobs.h"

#include <mutex>
#include <vector>

#include "common/find_entries.h"
#include "platform/files/files.h"

namespace zelmor::monitor {

CleanStats CleanGlobalCache(const std::string& root, const std::atomic<bool>& stop) {
  CleanStats stats;
  for (const std::string& file : FindEntriesRecursive(root, "*", platform::EntryKind::kFiles)) {
    if (stop.load()) break;
    int64_t size = platform::FileSize(file);
    if (!platform::DeleteFile(file)) continue;
    ++stats.files;
    stats.bytes += size > 0 ? size : 0;
  }
  return stats;
}

CleanStats CleanLocalCache(const std::string& root, const std::atomic<bool>& stop) {
  // Parents come before their children, so most children are already gone
  // with their parent when their turn comes.
  CleanStats stats;
  for (const std::string& folder :
       FindEntriesRecursive(root, "*", platform::EntryKind::kDirectories)) {
    if (stop.load()) break;
    if (!platform::IsDirectory(folder)) continue;
    CleanStats inside;
    inside.folders =
        1 + static_cast<int64_t>(
                FindEntriesRecursive(folder, "*", platform::EntryKind::kDirectories).size());
    for (const std::string& file :
         FindEntriesRecursive(folder, "*", platform::EntryKind::kFiles)) {
      ++inside.files;
      int64_t size = platform::FileSize(file);
      inside.bytes += size > 0 ? size : 0;
    }
    if (!platform::RemoveDirectoryTree(folder)) continue;
    stats.files += inside.files;
    stats.folders += inside.folders;
    stats.bytes += inside.bytes;
  }
  return stats;
}

// Shared with the workers and with the reports they post, which may outlive
// this object: the stop flags of the jobs and whether the jobs are closed.
// Once closed, no worker posts (the window thread may be gone).
struct CacheJobs::Shared {
  std::mutex mutex;
  std::vector<std::shared_ptr<std::atomic<bool>>> stops;  // guarded by mutex
  bool closed = false;  // guarded by mutex; written on the window thread only
};

CacheJobs::CacheJobs(Workers& workers, WindowThread& window_thread)
    : workers_(workers), window_thread_(window_thread), shared_(std::make_shared<Shared>()) {}

CacheJobs::~CacheJobs() { StopAll(); }

int CacheJobs::Start(Kind kind, std::string root,
                     std::function<void(int job, CleanStats stats)> done) {
  int job = next_job_++;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stops.push_back(stop);
  }
  workers_.Run([kind, root = std::move(root), stop, job, done = std::move(done), shared = shared_,
                &window_thread = window_thread_] {
    CleanStats stats =
        kind == Kind::kGlobal ? CleanGlobalCache(root, *stop) : CleanLocalCache(root, *stop);
    std::lock_guard<std::mutex> lock(shared->mutex);
    std::erase(shared->stops, stop);
    if (shared->closed) return;
    window_thread.Post([shared, done, job, stats] {
      if (!shared->closed) done(job, stats);  // the window thread is the only writer
    });
  });
  return job;
}

void CacheJobs::StopAll() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
    for (auto& stop : shared_->stops) stop->store(true);
  }
  workers_.Shutdown();
}

}  // namespace zelmor::monitor
