#include "website/intake/spool.h"

#include <chrono>
#include <thread>

#include "common/directory_tree.h"
#include "website/core/process_state.h"

namespace zelmor {

namespace {

// Attempts of one append to Data.tmp and the pause between them.
constexpr int kAppendAttempts = 5;
constexpr auto kAppendRetryPause = std::chrono::milliseconds(500);
// Requests up to this size are copied over Head_History.txt instead of
// renamed over it.
constexpr int64_t kCopyInPlaceLimit = 1 << 20;

std::optional<platform::DirectoryHandle> MakeFolder(int ray) {
  auto dir = platform::DirectoryHandle::Open(SpoolFolder(ray));
  if (dir) return dir;
  EnsureDirectoryTree(SpoolFolder(ray));
  return platform::DirectoryHandle::Open(SpoolFolder(ray));
}

std::string_view Memory(const ConnectionSpool& spool) {
  return std::string_view(spool.memory).substr(spool.memory_start);
}

void DropMemory(ConnectionSpool& spool) {
  std::string().swap(spool.memory);  // an idle connection keeps no buffer
  spool.memory_start = 0;
}

// Consumes the first `length` bytes held in memory. The buffer is compacted
// once more than half of it is consumed, so consuming a burst costs time in
// proportion to its size.
void ConsumeMemory(ConnectionSpool& spool, std::size_t length) {
  spool.memory_start += length;
  if (spool.memory_start >= spool.memory.size()) {
    DropMemory(spool);
  } else if (spool.memory_start > spool.memory.size() / 2) {
    spool.memory.erase(0, spool.memory_start);
    spool.memory_start = 0;
  }
}

// Appends to Data.tmp, five attempts 500 ms apart; after the last failure
// Data.tmp is deleted.
bool AppendWithRetries(ConnectionSpool& spool, std::string_view bytes) {
  for (int attempt = 1; attempt <= kAppendAttempts; ++attempt) {
    platform::DirectoryHandle* dir = OpenSpoolFolder(spool);
    if (dir && dir->Append("Data.tmp", bytes)) return true;
    std::this_thread::sleep_for(kAppendRetryPause);
  }
  if (auto dir = OpenSpoolFolder(spool)) dir->Delete("Data.tmp");
  return false;
}

}  // namespace

std::string SpoolFolder(int ray) {
  return Process().InstanceFolder + "/Customers/" + std::to_string(ray);
}

std::string SpoolErrorText(int ray, std::string_view name, std::size_t length) {
  return "System IO Error: Failed to write data in \"" + std::to_string(ray) + "\\" +
         std::string(name) + "\", data length is " + std::to_string(length) + ".";
}

void ResetSpool(ConnectionSpool& spool) {
  DropMemory(spool);
  spool.ip_written = false;
  spool.last_ip_stamp.clear();
  spool.body_empty = false;
  spool.dir = platform::DirectoryHandle::Open(SpoolFolder(spool.ray));
  if (!spool.dir) {
    spool.dir = MakeFolder(spool.ray);
    return;
  }
  for (const char* name : {"IP.txt", "Head_History.txt", "Data.tmp", "Body.tmp"})
    spool.dir->Delete(name);
}

platform::DirectoryHandle* OpenSpoolFolder(ConnectionSpool& spool) {
  if (!spool.dir || spool.dir->Removed()) {
    spool.dir = MakeFolder(spool.ray);
    spool.ip_written = false;
    spool.last_ip_stamp.clear();
    spool.body_empty = false;
  }
  // A folder or IP.txt that cannot be written is not reported; the next
  // arrival tries again.
  if (!spool.dir) return nullptr;
  if (!spool.ip_written) spool.ip_written = spool.dir->Write("IP.txt", spool.address);
  return &*spool.dir;
}

std::string TakeArrival(ConnectionSpool& spool, std::string_view bytes) {
  platform::DirectoryHandle* dir = OpenSpoolFolder(spool);
  if (!Memory(spool).empty() || !dir || dir->Size("Data.tmp") <= 0) {
    spool.memory.append(bytes);
    return std::string();
  }
  if (AppendWithRetries(spool, bytes)) return std::string();
  return SpoolErrorText(spool.ray, "Data.tmp", bytes.size());
}

int64_t PendingSize(const ConnectionSpool& spool) {
  if (!Memory(spool).empty()) return static_cast<int64_t>(Memory(spool).size());
  return spool.dir ? spool.dir->Size("Data.tmp") : -1;
}

std::string ReadPending(const ConnectionSpool& spool, int64_t offset, int64_t length) {
  std::string_view memory = Memory(spool);
  if (!memory.empty()) {
    if (offset < 0 || length <= 0 || offset >= static_cast<int64_t>(memory.size())) return {};
    return std::string(
        memory.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }
  return spool.dir ? spool.dir->ReadRange("Data.tmp", offset, length) : std::string();
}

std::string SpoolMemory(ConnectionSpool& spool) {
  const std::string_view memory = Memory(spool);
  if (memory.empty()) return std::string();
  const std::size_t length = memory.size();
  const bool written = AppendWithRetries(spool, memory);
  DropMemory(spool);
  return written ? std::string() : SpoolErrorText(spool.ray, "Data.tmp", length);
}

std::string AcceptRequest(ConnectionSpool& spool, std::string_view stamp, int64_t request_length,
                          std::string_view known) {
  const std::string stamped = "Data." + std::string(stamp) + ".tmp";
  const auto length = static_cast<std::size_t>(request_length);
  platform::DirectoryHandle* dir = OpenSpoolFolder(spool);

  // A request that arrived whole is written once, to its stamped file, or
  // over Head_History.txt when a request of the same second has it.
  const std::string_view memory = Memory(spool);
  if (!memory.empty()) {
    const std::string_view request = memory.substr(0, length);
    std::string error;
    switch (dir ? dir->CreateNew(stamped, request) : platform::NewFile::kFailed) {
      case platform::NewFile::kCreated:
        break;
      case platform::NewFile::kExists:
        if (!dir->Write("Head_History.txt", request))
          error = SpoolErrorText(spool.ray, "Head_History.txt", request.size());
        break;
      case platform::NewFile::kFailed:
        error = SpoolErrorText(spool.ray, stamped, request.size());
        break;
    }
    ConsumeMemory(spool, length);
    return error;
  }
  if (!dir) return SpoolErrorText(spool.ray, stamped, length);

  // The request is in Data.tmp. The first request of this second: Data.tmp
  // becomes Data.<stamp>.tmp; what follows the request is kept in memory.
  if (dir->MoveNoReplace("Data.tmp", stamped)) {
    const int64_t excess = dir->Size(stamped) - request_length;
    if (excess <= 0) return std::string();
    spool.memory = dir->ReadRange(stamped, request_length, excess);
    spool.memory_start = 0;
    if (!dir->Truncate(stamped, request_length)) return SpoolErrorText(spool.ray, stamped, length);
    return std::string();
  }

  // A later request of the same second replaces Head_History.txt. Small
  // requests are copied over it in place: renaming over an existing file
  // makes the file system write the new file out at once, which would cost
  // a disk write per request.
  const int64_t size = dir->Size("Data.tmp");
  if (size > kCopyInPlaceLimit) {
    if (!dir->Replace("Data.tmp", "Head_History.txt"))
      return SpoolErrorText(spool.ray, "Head_History.txt", length);
    if (size > request_length) {
      spool.memory = dir->ReadRange("Head_History.txt", request_length, size - request_length);
      spool.memory_start = 0;
      if (!dir->Truncate("Head_History.txt", request_length))
        return SpoolErrorText(spool.ray, "Head_History.txt", length);
    }
    return std::string();
  }
  // Only what the caller has not read already is read here.
  std::string all;
  std::string_view request;
  if (known.size() >= length) {
    request = known.substr(0, length);
  } else {
    all = dir->ReadRange("Data.tmp", 0, request_length);
    request = all;
  }
  if (size > request_length) {
    spool.memory = dir->ReadRange("Data.tmp", request_length, size - request_length);
    spool.memory_start = 0;
  }
  const bool written = dir->Write("Head_History.txt", request);
  dir->Delete("Data.tmp");
  return written ? std::string() : SpoolErrorText(spool.ray, "Head_History.txt", length);
}

}  // namespace zelmor
