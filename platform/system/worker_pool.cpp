#include "platform/system/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelmor::platform {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct WorkerPool::Impl {
  struct Job {
    std::function<void()> work;
    Clock::time_point queued;
  };

  explicit Impl(int count) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    count = std::max(1, count);
    awake_target = std::min(count, cores);
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { Work(); });
    // With every thread allowed to wake at once, nothing is left to watch.
    if (count > awake_target) watchdog = std::thread([this] { Watch(); });
  }

  void Submit(std::function<void()> work) {
    std::unique_lock lock(mutex);
    if (ending) return;
    jobs.push_back(Job{std::move(work), Clock::now()});
    // The thread woken finds the lock free: notified after unlocking.
    if (sleeping > waking && busy + waking < awake_target) {
      ++waking;
      lock.unlock();
      work_ready.notify_one();
    } else if (watchdog.joinable() && !watching) {
      watching = true;
      lock.unlock();
      watch_wake.notify_one();
    }
  }

  void Work() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (jobs.empty() && !joining && !ending) {
        ++sleeping;
        work_ready.wait(lock);
        --sleeping;
        waking = std::max(0, waking - 1);
      }
      if (ending || jobs.empty()) return;
      {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        ++busy;
        lock.unlock();
        job.work();
      }  // what the work holds is let go outside the lock
      lock.lock();
      --busy;
      if (busy == 0) idle.notify_all();
    }
  }

  // Wakes one more thread each time the oldest queued work has waited
  // kStallMs, while work is queued.
  void Watch() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (!watching && !joining && !ending) watch_wake.wait(lock);
      if (joining || ending) return;
      watch_wake.wait_for(lock, std::chrono::milliseconds(kStallMs));
      if (joining || ending) return;
      if (jobs.empty()) {
        watching = false;
        continue;
      }
      if (Clock::now() - jobs.front().queued >= std::chrono::milliseconds(kStallMs) &&
          sleeping > waking) {
        ++waking;
        work_ready.notify_one();
      }
    }
  }

  void Stop(bool run_queued) {
    {
      std::lock_guard lock(mutex);
      if (run_queued)
        joining = true;
      else
        ending = true;
    }
    work_ready.notify_all();
    watch_wake.notify_all();
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
    if (watchdog.joinable()) watchdog.join();
    std::lock_guard lock(mutex);
    ending = true;
  }

  // Drops queued work; true when no work runs within `milliseconds`.
  bool WaitIdle(int milliseconds) {
    std::unique_lock lock(mutex);
    ending = true;
    jobs.clear();
    lock.unlock();
    work_ready.notify_all();
    watch_wake.notify_all();
    lock.lock();
    return idle.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [this] { return busy == 0; });
  }

  std::mutex mutex;
  std::condition_variable idle;        // the last busy thread finished
  std::condition_variable work_ready;  // sleeping threads wait here
  std::condition_variable watch_wake;  // the watchdog waits here
  std::deque<Job> jobs;
  int awake_target = 1;   // threads woken for new work without waiting
  int busy = 0;           // threads running a piece of work
  int sleeping = 0;       // threads waiting for work
  int waking = 0;         // threads woken that have not taken work yet
  bool watching = false;  // the watchdog looks at the queue
  bool joining = false;   // finish what is queued, then end
  bool ending = false;    // end now; queued work is dropped
  std::vector<std::thread> threads;
  std::thread watchdog;
};

WorkerPool::WorkerPool(int threads) : impl_(std::make_unique<Impl>(threads)) {}

WorkerPool::~WorkerPool() {
  if (impl_) impl_->Stop(/*run_queued=*/false);
}

void WorkerPool::Submit(std::function<void()> work) {
  if (impl_) impl_->Submit(std::move(work));
}

void WorkerPool::Join() { impl_->Stop(/*run_queued=*/true); }

bool WorkerPool::StopWithin(int milliseconds) {
  if (!impl_) return false;
  if (impl_->WaitIdle(milliseconds)) {
    impl_->Stop(/*run_queued=*/false);
    return true;
  }
  // The threads still running keep what they use: the pool's state stays,
  // and stays reachable (it is no leak, the process is about to end).
  for (std::thread& thread : impl_->threads) thread.detach();
  if (impl_->watchdog.joinable()) impl_->watchdog.detach();
  static std::mutex left_lock;
  static auto* left = new std::vector<std::unique_ptr<Impl>>;
  std::lock_guard lock(left_lock);
  left->push_back(std::move(impl_));
  return false;
}

}  // namespace zelmor::platform
