// Writes to small files of one open directory, as one batch in order: each
// file created when missing and rewritten in place with its whole new
// content, or created new with it. Where the kernel lets this process use
// io_uring, the writes of a batch go to it as one submission (for each
// file its open, write and close, linked in order), so a request's spool
// files cost one system call instead of three or four each; elsewhere, or
// when the operator forbids it (ZELMOR_NO_IO_URING=1), each write is made
// with plain system calls, as before. Either way the files appear and
// change in the order of the batch, and each write's outcome is its own.
// A run of writes that all open their files goes by system calls on either
// path: the kernel hands every file creation of a submission to its worker
// threads, and that hand-off costs more than the calls it saves; the ring
// takes the runs that write through a held file.
//
// A file written at every request may be held open between batches
// (HeldFile): it is written in place without being opened again. Held
// files are descriptors: at most HeldFileBudget() are held in the whole
// process; past that a file is opened and closed for each batch as before.
//
// Threads: ChooseFileBatchPath runs once at start, before any batch (a
// program that does not call it gets the same choice at its first batch,
// made by one thread while no other runs batches). Batches
// may run on any thread (each thread sets up its own ring at its first
// batch); a HeldFile and its batch belong to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files/directory_handle.h"
#include "platform/files/new_file.h"

namespace zelmor::platform {

enum class FileBatchPath { kSystemCalls, kIoUring };

// Chooses how batches run for the rest of the process: io_uring when it can
// be set up and does the operations a batch needs, unless the environment
// variable ZELMOR_NO_IO_URING is "1". `why` receives, when io_uring is not
// used, the reason in a few words ("ZELMOR_NO_IO_URING=1", "io_uring_setup:
// Operation not permitted").
FileBatchPath ChooseFileBatchPath(std::string& why);
FileBatchPath CurrentFileBatchPath();

// Descriptors the process may hold in HeldFiles at once: a quarter of its
// open-file limit, so held files never crowd out connections.
std::size_t HeldFileBudget();
std::size_t HeldFileCount();

// A file of a directory held open for writing between batches. Move-only;
// closes on destruction or Close().
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile() { Close(); }
  HeldFile(HeldFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  void Close();

 private:
  friend struct HeldFileAccess;  // platform/files/ only
  int fd_ = -1;
};

struct FileWrite {
  enum Kind { kRewrite, kCreateNew };
  Kind kind = kRewrite;
  std::string name;        // a plain file name in the directory
  std::string_view bytes;  // the whole new content
  // kRewrite: the file's size before, when the caller knows it (-1:
  // missing); asked of the file system otherwise. A wrong one would leave
  // bytes past the new end.
  std::optional<int64_t> size_before;
  // kRewrite: written through this file when it is open, opened into it
  // otherwise (when the budget allows) and left open.
  HeldFile* held = nullptr;
  // Made only when the write before it in the batch was made (kCreated);
  // otherwise left undone, kFailed. The writes after it do not wait for it.
  bool needs_previous = false;
  // Outcome: kCreated when written; kExists when a kCreateNew found a file
  // of that name (nothing written); kFailed otherwise (a kCreateNew that
  // failed half-way is removed again; a failed rewrite leaves the held file
  // closed).
  NewFile result = NewFile::kFailed;
};

// Runs the writes in order; each gets its own outcome, whatever those
// before it had (but see `needs_previous`). An empty rewrite of a file known to be empty writes
// nothing and succeeds.
void RunFileBatch(const DirectoryHandle& dir, std::span<FileWrite> writes);

}  // namespace zelmor::platform
