// The parts of file_batch.h that its two sides share: the descriptor of a
// held file, and the io_uring side (file_batch_uring.cpp), kept apart so
// that the choice of path and the plain system calls read on their own.
// Internal to the POSIX layer.
#pragma once

#include <span>
#include <string>

#include "platform/files/file_batch.h"

namespace zelmor::platform {

struct HeldFileAccess {
  static int Descriptor(const HeldFile& file) { return file.fd_; }
  // Gives `file` the descriptor `fd`, whose place in the budget the caller
  // has taken (TakeHeldPlace).
  static void Give(HeldFile& file, int fd) {
    file.Close();
    file.fd_ = fd;
  }
};

// Takes a place among the held files; false when the budget is spent.
bool TakeHeldPlace();

// Whether this process can use io_uring for batches: a ring can be set up
// and does every operation they need. `why` says why not.
bool IoUringUsable(std::string& why);

// Runs `writes` as one submission on this thread's ring, in order, and sets
// each result. The caller sends only writes the ring can make alone: at
// most kRingBatchWrites, no held file still to be opened, no rewrite that
// must cut its file or ask its size. False when nothing was done: this
// thread has no ring (its set-up failed, or it broke before).
inline constexpr std::size_t kRingBatchWrites = 8;
bool RunOnRing(int dir, std::span<FileWrite* const> writes);

}  // namespace zelmor::platform
