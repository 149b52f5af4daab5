// file_batch.h: the choice of path, held files and the plain system calls.
// Runs of several writes the ring can make alone go to io_uring
// (file_batch_uring.cpp) when it is the chosen path.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/files/file_batch.h"
#include "platform/files/file_batch_internal.h"
#include "platform/files/rewrite_internal.h"

namespace zelmor::platform {

namespace {

// Files holding request data are this account's alone.
constexpr mode_t kPrivateFile = 0600;
// The share of the open-file limit that held files may take.
constexpr std::size_t kHeldShareOfLimit = 4;

// The path chosen; unset until ChooseFileBatchPath, or until the first batch
// of a program that never chose (a test) chooses as it would.
std::atomic<int> g_path{-1};
std::atomic<std::size_t> g_held{0};

// A rewrite by system calls, through the held file when there is one (opened
// into it when it is not open yet and the budget allows).
bool RewriteBySystemCalls(const DirectoryHandle& dir, FileWrite& write) {
  HeldFile* held = write.held;
  if (held && !held->IsOpen() && TakeHeldPlace()) {
    const int fd = ::openat(dir.NativeHandle(), write.name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                            kPrivateFile);
    if (fd < 0) {
      g_held.fetch_sub(1);
      return false;
    }
    HeldFileAccess::Give(*held, fd);
  }
  if (!held || !held->IsOpen()) return dir.Write(write.name, write.bytes, write.size_before);
  if (RewriteInPlace(HeldFileAccess::Descriptor(*held), write.bytes, write.size_before))
    return true;
  held->Close();  // the next batch opens it again, by name
  return false;
}

void RunBySystemCalls(const DirectoryHandle& dir, FileWrite& write) {
  if (write.kind == FileWrite::kCreateNew) {
    write.result = dir.CreateNew(write.name, write.bytes);
    return;
  }
  write.result = RewriteBySystemCalls(dir, write) ? NewFile::kCreated : NewFile::kFailed;
}

// Whether the ring can make this write alone: it neither asks a size, nor
// cuts a file, nor opens a file to be held.
bool RingCanMake(const FileWrite& write) {
  if (write.kind == FileWrite::kCreateNew) return true;
  if (!write.size_before || *write.size_before > static_cast<int64_t>(write.bytes.size()))
    return false;
  return !write.held || write.held->IsOpen() || HeldFileCount() >= HeldFileBudget();
}

// Whether a write of the run goes through a file held open. A run in which
// every write opens its file (O_CREAT) is handed whole to the kernel's
// worker threads, which never create a file inline: a hand-off to another
// thread and back that costs more than the calls it saves (the first
// request of a connection, whose folder is new: about a quarter more CPU time
// per `Connection: close` request than by system calls).
bool ThroughHeldFile(std::span<FileWrite* const> run) {
  for (const FileWrite* write : run)
    if (write->kind == FileWrite::kRewrite && write->held && write->held->IsOpen()) return true;
  return false;
}

}  // namespace

bool TakeHeldPlace() {
  if (g_held.fetch_add(1) < HeldFileBudget()) return true;
  g_held.fetch_sub(1);
  return false;
}

FileBatchPath ChooseFileBatchPath(std::string& why) {
  const char* forbid = std::getenv("ZELMOR_NO_IO_URING");
  FileBatchPath path = FileBatchPath::kSystemCalls;
  if (forbid && std::strcmp(forbid, "1") == 0)
    why = "ZELMOR_NO_IO_URING=1";
  else if (IoUringUsable(why))
    path = FileBatchPath::kIoUring;
  g_path = static_cast<int>(path);
  return path;
}

FileBatchPath CurrentFileBatchPath() {
  if (g_path < 0) {
    std::string why;
    ChooseFileBatchPath(why);
  }
  return static_cast<FileBatchPath>(g_path.load());
}

std::size_t HeldFileBudget() {
  static const std::size_t budget = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return std::size_t{1024};
    return static_cast<std::size_t>(limit.rlim_cur) / kHeldShareOfLimit;
  }();
  return budget;
}

std::size_t HeldFileCount() { return g_held; }

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void HeldFile::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  g_held.fetch_sub(1);
}

void RunFileBatch(const DirectoryHandle& dir, std::span<FileWrite> writes) {
  const bool ring = CurrentFileBatchPath() == FileBatchPath::kIoUring;
  std::size_t at = 0;
  while (at < writes.size()) {
    if (writes[at].needs_previous && at > 0 && writes[at - 1].result != NewFile::kCreated) {
      writes[at++].result = NewFile::kFailed;
      continue;
    }
    // The longest run from here the ring can make alone, ending at a write
    // that waits for the one before it (its link cancels what follows it);
    // a run of one write costs the same either way and goes by system calls.
    std::vector<FileWrite*> run;
    while (ring && at + run.size() < writes.size() && run.size() < kRingBatchWrites &&
           RingCanMake(writes[at + run.size()])) {
      run.push_back(&writes[at + run.size()]);
      if (run.size() > 1 && run.back()->needs_previous) break;
    }
    if (run.size() >= 2 && ThroughHeldFile(run) && RunOnRing(dir.NativeHandle(), run)) {
      at += run.size();
      continue;
    }
    RunBySystemCalls(dir, writes[at]);
    ++at;
  }
}

}  // namespace zelmor::platform
