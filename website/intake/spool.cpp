#include "website/intake/spool.h"

#include <chrono>
#include <thread>

#include "common/directory_tree.h"
#include "platform/files.h"
#include "website/core/process_state.h"

namespace zelmor {

namespace {
// Attempts of one spool append and the pause between them.
constexpr int kAppendAttempts = 5;
constexpr auto kAppendRetryPause = std::chrono::milliseconds(500);
// Requests up to this size are copied over Head_History.txt instead of
// renamed over it.
constexpr int64_t kCopyInPlaceLimit = 1 << 20;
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

int64_t AcceptSpool(int ray, std::string_view stamp, int64_t request_length, SpoolGuard& guard,
                    std::string_view known) {
  std::string stamped = "Data." + std::string(stamp) + ".tmp";
  std::lock_guard lock(guard.mutex);
  auto dir = FolderLocked(ray, guard, false);
  if (!dir) return 0;

  // The first request of this second: Data.tmp becomes Data.<stamp>.tmp;
  // what follows the request goes back into a new Data.tmp.
  if (dir->MoveNoReplace("Data.tmp", stamped)) {
    int64_t excess = dir->Size(stamped) - request_length;
    if (excess <= 0) return 0;
    std::string rest = dir->ReadRange(stamped, request_length, excess);
    dir->Write("Data.tmp", rest);
    dir->Truncate(stamped, request_length);
    return static_cast<int64_t>(rest.size());
  }

  // A later request of the same second replaces Head_History.txt. Small
  // requests are copied over it in place and Data.tmp keeps only what
  // follows: renaming over an existing file makes the file system write the
  // new file out at once, which would cost a disk write per request.
  int64_t size = dir->Size("Data.tmp");
  if (size > kCopyInPlaceLimit) {
    if (!dir->Replace("Data.tmp", "Head_History.txt")) return 0;
    int64_t excess = size - request_length;
    if (excess <= 0) return 0;
    std::string rest = dir->ReadRange("Head_History.txt", request_length, excess);
    dir->Write("Data.tmp", rest);
    dir->Truncate("Head_History.txt", request_length);
    return static_cast<int64_t>(rest.size());
  }
  // Only what the caller has not read already is read here.
  std::string all;
  std::string_view request;
  if (static_cast<int64_t>(known.size()) >= request_length) {
    request = known.substr(0, static_cast<size_t>(request_length));
  } else {
    all = dir->ReadRange("Data.tmp", 0, request_length);
    request = all;
  }
  const std::string rest = size > request_length
                               ? dir->ReadRange("Data.tmp", request_length, size - request_length)
                               : std::string();
  dir->Write("Head_History.txt", request);
  if (rest.empty())
    dir->Delete("Data.tmp");
  else
    dir->Write("Data.tmp", rest);
  return static_cast<int64_t>(rest.size());
}

}  // namespace zelmor
