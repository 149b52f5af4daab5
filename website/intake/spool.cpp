#include "website/intake/spool.h"

#include <algorithm>

#include "common/directory_tree.h"
#include "platform/files/private_folder.h"
#include "website/core/process_state.h"

namespace zelmor {

namespace {

// Requests up to this size are copied over Head_History.txt instead of
// renamed over it.
constexpr int64_t kCopyInPlaceLimit = 1 << 20;

// Opens the spool folder, making it for this account alone (with
// Customers when that is missing too) when it is not there; `made` tells
// whether it was made now (and is empty). A connection mostly gets a Ray
// whose folder is not there yet, so it is made first.
std::optional<platform::DirectoryHandle> MakeFolder(int ray, bool& made) {
  const std::string folder = SpoolFolder(ray);
  made = platform::CreatePrivateFolder(folder) == platform::NewFile::kCreated;
  auto dir = platform::DirectoryHandle::Open(folder);
  if (dir) return dir;
  EnsureDirectoryTree(Process().InstanceFolder);
  PrepareCustomersFolder();
  made = platform::CreatePrivateFolder(folder) == platform::NewFile::kCreated;
  dir = platform::DirectoryHandle::Open(folder);
  made = made && dir.has_value();
  return dir;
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

// The spool's folder was opened anew: nothing written to the last one is
// known to be in it, and files held open may be files no longer there. A
// folder made just now holds no file; of one found there, the sizes are
// asked when needed.
void ForgetFolderContent(ConnectionSpool& spool, bool made) {
  const std::optional<int64_t> size = made ? std::optional<int64_t>(-1) : std::nullopt;
  spool.folder_checked = true;
  spool.folder_made = made;
  spool.head_history_file.Close();
  spool.response_file.Close();
  spool.ip_written = false;
  spool.ip_size = size;
  spool.last_ip_stamp.clear();
  spool.last_data_stamp.clear();
  spool.data_size = size;
  spool.body_size = size;
  spool.head_history_size = size;
  spool.response_stamp.clear();
  spool.response_size.reset();
  spool.stale_ip = false;
  spool.stale_body = false;
}

// Deletes a file; its size is then -1, or not known when it is still there.
std::optional<int64_t> Delete(const platform::DirectoryHandle& dir, std::string_view name) {
  return dir.Delete(name) ? std::optional<int64_t>(-1) : std::nullopt;
}

// The write that replaces a file's content, through `held` when given.
platform::FileWrite RewriteOf(std::string name, std::string_view bytes, std::optional<int64_t> size,
                              platform::HeldFile* held = nullptr) {
  platform::FileWrite write;
  write.name = std::move(name);
  write.bytes = bytes;
  write.size_before = size;
  write.held = held;
  return write;
}

// Whether a rewrite was made; `size` becomes the file's new size, or not
// known when it failed.
bool Rewritten(const platform::FileWrite& write, std::optional<int64_t>& size) {
  const bool written = write.result == platform::NewFile::kCreated;
  size = written ? std::optional<int64_t>(static_cast<int64_t>(write.bytes.size())) : std::nullopt;
  return written;
}

// Replaces a file's content; `size` holds its size as this spool left it,
// and then the new one.
bool Rewrite(const platform::DirectoryHandle& dir, std::string name, std::string_view bytes,
             std::optional<int64_t>& size, platform::HeldFile* held = nullptr) {
  platform::FileWrite write = RewriteOf(std::move(name), bytes, size, held);
  platform::RunFileBatch(dir, {&write, 1});
  return Rewritten(write, size);
}

// The size of Data.tmp, -1 when there is none; asked of the file system
// only when the spool does not know it.
int64_t DataSize(ConnectionSpool& spool, const platform::DirectoryHandle& dir) {
  if (!spool.data_size) spool.data_size = dir.Size("Data.tmp");
  return *spool.data_size;
}

// The first look at the folder in a look at the connection, one status
// query: IP.txt as this spool wrote it, or (before it is written) the
// folder itself. A cleaning run under the live connection takes IP.txt,
// with the folder or without: a folder that went is dropped, to be made
// again; of one that stayed nothing written before is trusted to be there,
// so IP.txt is written again now, and Body.tmp by the next request
// whatever its body.
void LookAtFolder(ConnectionSpool& spool) {
  if (!spool.ip_written) {
    if (spool.dir->Removed()) spool.dir.reset();
    return;
  }
  if (spool.dir->Size("IP.txt") == static_cast<int64_t>(spool.address.size())) return;
  if (spool.dir->Removed())
    spool.dir.reset();
  else
    ForgetFolderContent(spool, false);
}

// One attempt to append to Data.tmp. A failed one leaves the file as it
// was; the folder is checked again before the next. After the last,
// Data.tmp is deleted.
enum class Appended { kDone, kTryAgain, kFailed };
Appended AppendAttempt(ConnectionSpool& spool, std::string_view bytes, bool last_attempt) {
  platform::DirectoryHandle* dir = OpenSpoolFolder(spool);
  if (dir && dir->Append("Data.tmp", bytes)) {
    if (spool.data_size)
      *spool.data_size =
          std::max<int64_t>(*spool.data_size, 0) + static_cast<int64_t>(bytes.size());
    return Appended::kDone;
  }
  spool.data_size.reset();
  BeginSpoolLook(spool);
  if (!last_attempt) return Appended::kTryAgain;
  if (auto dir = OpenSpoolFolder(spool)) spool.data_size = Delete(*dir, "Data.tmp");
  return Appended::kFailed;
}

}  // namespace

std::string CustomersFolder() { return Process().InstanceFolder + "/Customers"; }

bool PrepareCustomersFolder() { return platform::MakePrivateFolder(CustomersFolder()); }

std::string SpoolFolder(int ray) { return CustomersFolder() + "/" + std::to_string(ray); }

std::string SpoolErrorText(int ray, std::string_view name, std::size_t length) {
  return "System IO Error: Failed to write data in \"" + std::to_string(ray) + "\\" +
         std::string(name) + "\", data length is " + std::to_string(length) + ".";
}

void ResetSpool(ConnectionSpool& spool) {
  DropMemory(spool);
  bool made = false;
  spool.dir = MakeFolder(spool.ray, made);
  ForgetFolderContent(spool, made);
  if (!spool.dir || made) return;
  spool.head_history_size = Delete(*spool.dir, "Head_History.txt");
  spool.data_size = Delete(*spool.dir, "Data.tmp");
  spool.stale_ip = true;
  spool.stale_body = true;
}

void EndSpoolLook(ConnectionSpool& spool) {
  if (spool.dir && spool.stale_ip) spool.ip_size = Delete(*spool.dir, "IP.txt");
  if (spool.dir && spool.stale_body) spool.body_size = Delete(*spool.dir, "Body.tmp");
  spool.stale_ip = false;
  spool.stale_body = false;
}

platform::DirectoryHandle* OpenSpoolFolder(ConnectionSpool& spool) {
  if (spool.dir && !spool.folder_checked) LookAtFolder(spool);
  if (!spool.dir) {
    bool made = false;
    spool.dir = MakeFolder(spool.ray, made);
    ForgetFolderContent(spool, made);
  }
  spool.folder_checked = true;
  // A folder or IP.txt that cannot be written is not reported; the next
  // arrival tries again.
  if (!spool.dir) return nullptr;
  if (!spool.ip_written) {
    spool.ip_written = Rewrite(*spool.dir, "IP.txt", spool.address, spool.ip_size);
    if (spool.ip_written) spool.stale_ip = false;
  }
  return &*spool.dir;
}

std::optional<std::string> TakeArrival(ConnectionSpool& spool, std::string_view bytes,
                                       bool last_attempt) {
  platform::DirectoryHandle* dir = OpenSpoolFolder(spool);
  if (!Memory(spool).empty() || !dir || DataSize(spool, *dir) <= 0) {
    spool.memory.append(bytes);
    return std::string();
  }
  switch (AppendAttempt(spool, bytes, last_attempt)) {
    case Appended::kDone:
      return std::string();
    case Appended::kTryAgain:
      return std::nullopt;
    case Appended::kFailed:
      break;
  }
  return SpoolErrorText(spool.ray, "Data.tmp", bytes.size());
}

int64_t PendingSize(const ConnectionSpool& spool) {
  if (!Memory(spool).empty()) return static_cast<int64_t>(Memory(spool).size());
  if (spool.data_size) return *spool.data_size;
  return spool.dir ? spool.dir->Size("Data.tmp") : -1;
}

std::string ReadPending(const ConnectionSpool& spool, int64_t offset, int64_t length) {
  std::string_view memory = Memory(spool);
  if (!memory.empty()) {
    if (offset < 0 || length <= 0 || offset >= static_cast<int64_t>(memory.size())) return {};
    return std::string(
        memory.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }
  if (!spool.dir || (spool.data_size && *spool.data_size <= 0)) return std::string();
  return spool.dir->ReadRange("Data.tmp", offset, length);
}

std::optional<std::string> SpoolMemory(ConnectionSpool& spool, bool last_attempt) {
  const std::string_view memory = Memory(spool);
  if (memory.empty()) return std::string();
  const std::size_t length = memory.size();
  const Appended appended = AppendAttempt(spool, memory, last_attempt);
  if (appended == Appended::kTryAgain) return std::nullopt;
  DropMemory(spool);
  return appended == Appended::kDone ? std::string()
                                     : SpoolErrorText(spool.ray, "Data.tmp", length);
}

std::optional<platform::FileWrite> AddressCopy(const ConnectionSpool& spool, std::string_view stamp,
                                               std::string_view address) {
  if (spool.last_ip_stamp == stamp) return std::nullopt;
  // In a folder this spool made, a copy of another stamp is not there.
  const std::optional<int64_t> size = spool.folder_made ? std::optional<int64_t>(-1) : std::nullopt;
  return RewriteOf("IP." + std::string(stamp) + ".txt", address, size);
}

bool WriteAddressCopy(ConnectionSpool& spool, std::string_view stamp, platform::FileWrite& copy) {
  platform::DirectoryHandle* dir = OpenSpoolFolder(spool);
  if (!dir) return false;
  platform::RunFileBatch(*dir, {&copy, 1});
  if (copy.result != platform::NewFile::kCreated) return false;
  spool.last_ip_stamp = stamp;
  return true;
}

bool WriteBody(ConnectionSpool& spool, std::string_view body) {
  // An empty body over an empty file changes nothing and is not written.
  if (body.empty() && spool.body_size == 0) return true;
  platform::DirectoryHandle* dir = OpenSpoolFolder(spool);
  if (!dir || !Rewrite(*dir, "Body.tmp", body, spool.body_size)) return false;
  spool.stale_body = false;
  return true;
}

bool SaveResponseHead(ConnectionSpool& spool, std::string_view stamp, std::string_view head) {
  platform::DirectoryHandle* dir = OpenSpoolFolder(spool);
  if (!dir) return false;
  if (spool.response_stamp != stamp) {
    spool.response_stamp = stamp;
    spool.response_file.Close();
    // Maybe left by an earlier connection, unless this spool made the folder.
    spool.response_size = spool.folder_made ? std::optional<int64_t>(-1) : std::nullopt;
  }
  return Rewrite(*dir, "Response." + std::string(stamp) + ".txt", head, spool.response_size,
                 &spool.response_file);
}

namespace {

// Accepts a request that waits in Data.tmp (see AcceptRequest): the text
// of the write that failed, or "".
std::string AcceptFromDataTmp(ConnectionSpool& spool, platform::DirectoryHandle* dir,
                              std::string_view stamp, int64_t request_length,
                              std::string_view known) {
  const std::string stamped = "Data." + std::string(stamp) + ".tmp";
  const auto length = static_cast<std::size_t>(request_length);
  const bool stamped_exists = spool.last_data_stamp == stamp;
  if (!dir) return SpoolErrorText(spool.ray, stamped, length);

  // The request is in Data.tmp. The first request of this second: Data.tmp
  // becomes Data.<stamp>.tmp; what follows the request is kept in memory.
  const int64_t size = DataSize(spool, *dir);
  const platform::NewFile moved =
      stamped_exists ? platform::NewFile::kExists : dir->MoveNoReplace("Data.tmp", stamped);
  if (moved == platform::NewFile::kExists) spool.last_data_stamp = stamp;
  if (moved == platform::NewFile::kCreated) {
    spool.data_size = -1;
    spool.last_data_stamp = stamp;
    const int64_t excess = size - request_length;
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
  if (size > kCopyInPlaceLimit) {
    spool.head_history_file.Close();  // the file renamed over is not the one held
    if (!dir->Replace("Data.tmp", "Head_History.txt"))
      return SpoolErrorText(spool.ray, "Head_History.txt", length);
    spool.data_size = -1;
    spool.head_history_size = size;
    if (size > request_length) {
      spool.memory = dir->ReadRange("Head_History.txt", request_length, size - request_length);
      spool.memory_start = 0;
      spool.head_history_size.reset();
      if (!dir->Truncate("Head_History.txt", request_length))
        return SpoolErrorText(spool.ray, "Head_History.txt", length);
      spool.head_history_size = request_length;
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
  const bool written =
      Rewrite(*dir, "Head_History.txt", request, spool.head_history_size, &spool.head_history_file);
  spool.data_size = Delete(*dir, "Data.tmp");
  return written ? std::string() : SpoolErrorText(spool.ray, "Head_History.txt", length);
}

}  // namespace

std::optional<std::string> AcceptRequest(ConnectionSpool& spool, std::string_view stamp,
                                         int64_t request_length, std::string_view known,
                                         bool last_attempt, AcceptWrites* with) {
  const std::string stamped = "Data." + std::string(stamp) + ".tmp";
  const auto length = static_cast<std::size_t>(request_length);
  platform::DirectoryHandle* dir = OpenSpoolFolder(spool);
  AcceptWrites none;
  AcceptWrites& also = with ? *with : none;
  // The look's other writes fail after the request's own: named after it.
  // Body.tmp, when the batch did not make it, is written last.
  bool copied = true;
  bool body_failed = false;
  auto also_failed = [&](std::string error) {
    if (error.empty() && !copied && also.address_copy)
      error = SpoolErrorText(spool.ray, "IP." + std::string(stamp) + ".txt",
                             also.address_copy->bytes.size());
    if (error.empty() && also.body && (body_failed || !WriteBody(spool, *also.body)))
      error = SpoolErrorText(spool.ray, "Body.tmp", also.body->size());
    return error;
  };

  // A request that arrived whole is written once, to its stamped file, or
  // over Head_History.txt when a request of the same second has it (known
  // without asking when this spool made or found it). One batch: the
  // address copy, the request's file, Body.tmp only when the request's
  // file was made (else Head_History.txt comes before it).
  const bool stamped_exists = spool.last_data_stamp == stamp;
  const std::string_view memory = Memory(spool);
  if (!memory.empty()) {
    const std::string_view request = memory.substr(0, length);
    std::vector<platform::FileWrite> batch;
    if (also.address_copy) batch.push_back(*also.address_copy);
    const std::size_t request_at = batch.size();
    if (stamped_exists) {
      batch.push_back(RewriteOf("Head_History.txt", request, spool.head_history_size,
                                &spool.head_history_file));
    } else {
      platform::FileWrite create;
      create.kind = platform::FileWrite::kCreateNew;
      create.name = stamped;
      create.bytes = request;
      batch.push_back(std::move(create));
    }
    const bool body_in_batch = also.body && !(also.body->empty() && spool.body_size == 0);
    if (body_in_batch) {
      batch.push_back(RewriteOf("Body.tmp", *also.body, spool.body_size));
      batch.back().needs_previous = true;
    }
    if (dir) platform::RunFileBatch(*dir, batch);
    if (also.address_copy) {
      copied = batch.front().result == platform::NewFile::kCreated;
      if (copied) spool.last_ip_stamp = stamp;
    }
    bool written = false;
    const platform::NewFile created = !dir ? platform::NewFile::kFailed : batch[request_at].result;
    if (stamped_exists) {
      written = Rewritten(batch[request_at], spool.head_history_size);
    } else if (created == platform::NewFile::kCreated) {
      spool.last_data_stamp = stamp;
      written = true;
    } else if (created == platform::NewFile::kExists) {
      spool.last_data_stamp = stamp;
      written = Rewrite(*dir, "Head_History.txt", request, spool.head_history_size,
                        &spool.head_history_file);
    }
    if (body_in_batch) {
      // Left undone when the request's file was not made (written now
      // over Head_History.txt, or not at all): then it is written last.
      const bool made = Rewritten(batch.back(), spool.body_size);
      if (made) spool.stale_body = false;
      if (made) also.body.reset();
      body_failed = !made && written && batch[request_at].result == platform::NewFile::kCreated;
    } else {
      also.body.reset();  // empty over empty: nothing to write
    }
    // The bytes stay pending for the next attempt; after the last they are
    // lost, as an arrival that Data.tmp could not take.
    if (!written && !last_attempt) return std::nullopt;
    const std::size_t request_size = request.size();
    ConsumeMemory(spool, length);
    return also_failed(written ? std::string()
                               : SpoolErrorText(spool.ray, "Data.tmp", request_size));
  }
  if (also.address_copy) copied = WriteAddressCopy(spool, stamp, *also.address_copy);
  return also_failed(AcceptFromDataTmp(spool, dir, stamp, request_length, known));
}

}  // namespace zelmor
