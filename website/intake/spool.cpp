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

void ResetSpool(int ray) {
  for (const char* name : {"IP.txt", "Head_History.txt", "Data.tmp", "Body.tmp"})
    platform::DeleteFile(SpoolFile(ray, name));
  EnsureDirectoryTree(SpoolFolder(ray));
}

std::string AppendArrival(int ray, std::string_view bytes, SpoolGuard& guard) {
  std::string path = SpoolFile(ray, "Data.tmp");
  std::lock_guard lock(guard.mutex);
  for (int attempt = 1; attempt <= kAppendAttempts; ++attempt) {
    if (platform::AppendFile(path, bytes)) return std::string();
    std::this_thread::sleep_for(kAppendRetryPause);
  }
  platform::DeleteFile(path);
  return "System IO Error: Failed to write data in \"" + std::to_string(ray) +
         "\\Data.tmp\", data length is " + std::to_string(bytes.size()) + ".";
}

int64_t AcceptSpool(int ray, std::string_view stamp, int64_t request_length, SpoolGuard& guard) {
  std::string data = SpoolFile(ray, "Data.tmp");
  std::string stamped = SpoolFile(ray, "Data." + std::string(stamp) + ".tmp");
  std::lock_guard lock(guard.mutex);
  std::string moved = stamped;
  if (!platform::MoveFile(data, stamped)) {
    moved = SpoolFile(ray, "Head_History.txt");
    if (!platform::ReplaceFile(data, moved)) return 0;
  }
  int64_t size = platform::FileSize(moved);
  int64_t excess = size - request_length;
  if (excess <= 0) return 0;
  std::string rest = platform::ReadFileRange(moved, request_length, excess);
  platform::WriteFile(data, rest);
  platform::TruncateFile(moved, request_length);
  return static_cast<int64_t>(rest.size());
}

}  // namespace zelmor
