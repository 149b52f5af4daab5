#include "website/intake/spool.h"

#include <chrono>
#include <thread>

#include "common/directory_tree.h"
#include "platform/files.h"
#include "website/intake/process_state.h"

namespace zelmor {

namespace {
// Attempts of one spool append and the pause between them.
constexpr int kAppendAttempts = 5;
constexpr auto kAppendRetryPause = std::chrono::milliseconds(500);
}  // namespace

std::string SpoolFolder(int ray) {
  return Process().InstanceFolder + "/Customers/" + std::to_string(ray);
}

std::shared_ptr<platform::DirectoryHandle> ResetSpool(int ray) {
  auto dir = platform::DirectoryHandle::Open(SpoolFolder(ray));
  if (!dir) {
    EnsureDirectoryTree(SpoolFolder(ray));
    return platform::DirectoryHandle::Open(SpoolFolder(ray));
  }
  for (const char* name : {"IP.txt", "Head_History.txt", "Data.tmp", "Body.tmp"}) dir->Delete(name);
  return dir;
}

namespace {

// The guard's folder; reopened (and made again) when it is missing, for
// example after cache clearing removed it. Call with the guard's lock held.
std::shared_ptr<platform::DirectoryHandle> FolderLocked(int ray, SpoolGuard& guard, bool reopen) {
  if (guard.dir && !reopen) return guard.dir;
  auto dir = platform::DirectoryHandle::Open(SpoolFolder(ray));
  if (!dir) {
    EnsureDirectoryTree(SpoolFolder(ray));
    dir = platform::DirectoryHandle::Open(SpoolFolder(ray));
  }
  if (dir) guard.dir = dir;
  return guard.dir;
}

}  // namespace

std::shared_ptr<platform::DirectoryHandle> SpoolDirectory(int ray, SpoolGuard& guard) {
  std::lock_guard lock(guard.mutex);
  return FolderLocked(ray, guard, false);
}

std::string AppendArrival(int ray, std::string_view bytes, SpoolGuard& guard) {
  std::lock_guard lock(guard.mutex);
  auto dir = FolderLocked(ray, guard, false);
  for (int attempt = 1; attempt <= kAppendAttempts; ++attempt) {
    if (dir && dir->Append("Data.tmp", bytes)) return std::string();
    std::this_thread::sleep_for(kAppendRetryPause);
    dir = FolderLocked(ray, guard, true);
  }
  if (dir) dir->Delete("Data.tmp");
  return "System IO Error: Failed to write data in \"" + std::to_string(ray) +
         "\\Data.tmp\", data length is " + std::to_string(bytes.size()) + ".";
}

int64_t AcceptSpool(int ray, std::string_view stamp, int64_t request_length, SpoolGuard& guard) {
  std::string stamped = "Data." + std::string(stamp) + ".tmp";
  std::lock_guard lock(guard.mutex);
  auto dir = FolderLocked(ray, guard, false);
  if (!dir) return 0;
  std::string moved = stamped;
  if (!dir->MoveNoReplace("Data.tmp", stamped)) {
    moved = "Head_History.txt";
    if (!dir->Replace("Data.tmp", moved)) return 0;
  }
  int64_t excess = dir->Size(moved) - request_length;
  if (excess <= 0) return 0;
  std::string rest = dir->ReadRange(moved, request_length, excess);
  dir->Write("Data.tmp", rest);
  dir->Truncate(moved, request_length);
  return static_cast<int64_t>(rest.size());
}

}  // namespace zelmor
