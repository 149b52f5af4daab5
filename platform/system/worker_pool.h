// A pool of threads running submitted work in order of submission.
//
// Work is handed to as few threads as keep up with it: a thread that
// finishes a piece takes the next one without sleeping, and a sleeping
// thread is woken for new work only while fewer threads than the machine
// has cores are at work. Waking a thread costs far more than a small piece
// of work, so a busy server wakes threads rarely. Work that blocks (a slow
// handler library, a disk write waiting to retry) does not hold up the
// rest: a piece that has waited `kStallMs` for a thread wakes one more, up
// to all of the pool's threads.
#pragma once

#include <functional>
#include <memory>

namespace zelmor::platform {

class WorkerPool {
 public:
  // How long queued work waits for a busy thread before another is woken.
  static constexpr int kStallMs = 5;

  explicit WorkerPool(int threads);
  ~WorkerPool();  // drops queued work and waits for running work
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Any thread.
  void Submit(std::function<void()> work);
  // Runs the work queued so far to its end, then ends the threads.
  void Join();
  // Drops the work queued and waits at most `milliseconds` for the work
  // under way. True when the threads have ended; false when some work
  // still runs (a call that hangs): its threads are then left to it, and
  // the process is to end without waiting for them.
  bool StopWithin(int milliseconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmor::platform
