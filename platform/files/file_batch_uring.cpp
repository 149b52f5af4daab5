// The io_uring side of file_batch.h. Each thread that runs batches has a
// ring of its own with kRingBatchWrites fixed-file slots: a file that is not
// held is opened into a slot, written through it and closed, three linked
// operations that need no descriptor back in between. Every operation is
// hard-linked to the next, so they run in order and each runs whatever the
// one before it gave (io_uring_enter(2), IOSQE_IO_HARDLINK); a failed open
// leaves its write and close to fail on an empty slot. A write that needs
// the one before it is the last of a run, and the operations of the one
// before are linked softly (IOSQE_IO_LINK): when one of them fails, the
// kernel cancels the rest of the run.
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "platform/files/file_batch_internal.h"

namespace zelmor::platform {

namespace {

// Files holding request data are this account's alone.
constexpr mode_t kPrivateFile = 0600;
// Open, write and close of each write.
constexpr unsigned kOperationsPerWrite = 3;
constexpr unsigned kRingEntries = kRingBatchWrites * kOperationsPerWrite;

enum Operation : uint64_t { kOpen = 0, kWrite = 1, kClose = 2 };
uint64_t Tag(std::size_t index, Operation operation) { return index << 2 | operation; }

class Ring {
 public:
  // nullptr when it cannot be set up; `why` says why.
  static std::unique_ptr<Ring> Make(std::string& why) {
    auto ring = std::unique_ptr<Ring>(new Ring);
    int error = io_uring_queue_init(kRingEntries, &ring->ring_, 0);
    if (error < 0) {
      why = std::string("io_uring_setup: ") + strerror(-error);
      return nullptr;
    }
    ring->ready_ = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring->ring_);
    const bool complete = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                          io_uring_opcode_supported(probe, IORING_OP_WRITE) &&
                          io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe) io_uring_free_probe(probe);
    if (!complete) {
      why = "io_uring lacks open, write or close";
      return nullptr;
    }
    error = io_uring_register_files_sparse(&ring->ring_, kRingBatchWrites);
    if (error < 0) {
      why = std::string("io_uring fixed files: ") + strerror(-error);
      return nullptr;
    }
    return ring;
  }
  ~Ring() {
    if (ready_) io_uring_queue_exit(&ring_);
  }

  // kNotRun: nothing went to the kernel. kBroken: the writes' outcomes are
  // set, those not known as failed, and the ring is not to be used again.
  enum class Ran { kDone, kNotRun, kBroken };
  Ran Run(int dir, std::span<FileWrite* const> writes);

 private:
  Ring() = default;
  io_uring ring_{};
  bool ready_ = false;
};

// This thread's ring, set up at its first batch; nullptr when that failed
// or the ring broke (the thread then uses system calls).
std::unique_ptr<Ring>& ThisThreadsRing() {
  thread_local std::string why;
  thread_local std::unique_ptr<Ring> ring = Ring::Make(why);
  return ring;
}

Ring::Ran Ring::Run(int dir, std::span<FileWrite* const> writes) {
  struct Outcome {
    int open = -ECANCELED, write = -ECANCELED, close = -ECANCELED;
  };
  Outcome outcomes[kRingBatchWrites];
  unsigned queued = 0;
  io_uring_sqe* of_previous[kOperationsPerWrite] = {};  // the previous write's operations
  io_uring_sqe* of_this[kOperationsPerWrite] = {};
  unsigned operations = 0;
  // An operation prepared (which clears its flags): tagged and linked on.
  auto prepared = [&](io_uring_sqe* sqe, uint64_t tag) {
    io_uring_sqe_set_data64(sqe, tag);
    sqe->flags |= IOSQE_IO_HARDLINK;
    ++queued;
    of_this[operations++] = sqe;
    return sqe;
  };
  io_uring_sqe* last = nullptr;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const FileWrite& write = *writes[i];
    std::copy(std::begin(of_this), std::end(of_this), std::begin(of_previous));
    std::fill(std::begin(of_this), std::end(of_this), nullptr);
    operations = 0;
    if (write.needs_previous)
      for (io_uring_sqe* sqe : of_previous)
        if (sqe)
          sqe->flags = static_cast<uint8_t>((sqe->flags & ~IOSQE_IO_HARDLINK) | IOSQE_IO_LINK);
    const unsigned slot = static_cast<unsigned>(i);
    const auto length = static_cast<unsigned>(write.bytes.size());
    if (write.held && write.held->IsOpen()) {
      outcomes[i].open = outcomes[i].close = 0;
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_write(sqe, HeldFileAccess::Descriptor(*write.held), write.bytes.data(), length,
                          0);
      last = prepared(sqe, Tag(i, kWrite));
      continue;
    }
    const int flags = O_WRONLY | O_CREAT | (write.kind == FileWrite::kCreateNew ? O_EXCL : 0);
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_openat_direct(sqe, dir, write.name.c_str(), flags, kPrivateFile, slot);
    prepared(sqe, Tag(i, kOpen));
    if (write.bytes.empty()) {
      outcomes[i].write = 0;
    } else {
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_write(sqe, static_cast<int>(slot), write.bytes.data(), length, 0);
      prepared(sqe, Tag(i, kWrite))->flags |= IOSQE_FIXED_FILE;
    }
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_close_direct(sqe, slot);
    last = prepared(sqe, Tag(i, kClose));
  }
  if (!last) return Ran::kDone;
  last->flags &= static_cast<uint8_t>(~(IOSQE_IO_HARDLINK | IOSQE_IO_LINK));

  int submitted = io_uring_submit_and_wait(&ring_, queued);
  while (submitted == -EINTR) submitted = io_uring_submit_and_wait(&ring_, 0);
  if (submitted < 0) return Ran::kNotRun;
  bool whole = static_cast<unsigned>(submitted) == queued;
  unsigned seen = 0;
  while (whole && seen < static_cast<unsigned>(submitted)) {
    io_uring_cqe* cqe = nullptr;
    const int error = io_uring_wait_cqe(&ring_, &cqe);
    if (error == -EINTR) continue;
    if (error < 0) {
      whole = false;
      break;
    }
    const uint64_t tag = io_uring_cqe_get_data64(cqe);
    Outcome& outcome = outcomes[tag >> 2];
    (tag & 3) == kOpen    ? outcome.open = cqe->res
    : (tag & 3) == kWrite ? outcome.write = cqe->res
                          : outcome.close = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    ++seen;
  }

  for (std::size_t i = 0; i < writes.size(); ++i) {
    FileWrite& write = *writes[i];
    const Outcome& outcome = outcomes[i];
    const bool written = outcome.write == static_cast<int>(write.bytes.size());
    if (write.kind == FileWrite::kCreateNew && outcome.open == -EEXIST) {
      write.result = NewFile::kExists;
    } else if (outcome.open >= 0 && written && outcome.close >= 0) {
      write.result = NewFile::kCreated;
    } else {
      write.result = NewFile::kFailed;
      // A new file that failed half-way goes again; a held file that failed
      // is opened afresh by the next batch.
      if (write.kind == FileWrite::kCreateNew && outcome.open >= 0)
        ::unlinkat(dir, write.name.c_str(), 0);
      if (write.held) write.held->Close();
    }
  }
  return whole ? Ran::kDone : Ran::kBroken;
}

}  // namespace

bool IoUringUsable(std::string& why) { return Ring::Make(why) != nullptr; }

bool RunOnRing(int dir, std::span<FileWrite* const> writes) {
  std::unique_ptr<Ring>& ring = ThisThreadsRing();
  if (!ring) return false;
  const Ring::Ran ran = ring->Run(dir, writes);
  if (ran != Ring::Ran::kDone) ring.reset();  // waits for what is in flight
  return ran != Ring::Ran::kNotRun;
}

}  // namespace zelmor::platform
