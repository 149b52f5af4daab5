#include "platform/system/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelmor::platform {

namespace {
using Clock = std::chrono::steady_clock;

// Where one thread sleeps until it is woken: one system call to sleep and
// one to wake, where a condition variable shared by all costs a third on
// most hand-overs (its internal bookkeeping wakes the waker's side too).
class Sleeper {
 public:
  // Returns once Wake() was called (at once when it was called already).
  void Sleep() {
    while (woken_.exchange(0, std::memory_order_acquire) == 0)
      syscall(SYS_futex, &woken_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  void Wake() {
    woken_.store(1, std::memory_order_release);
    syscall(SYS_futex, &woken_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  std::atomic<uint32_t> woken_{0};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};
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
    for (int i = 0; i < count; ++i) sleepers.push_back(std::make_unique<Sleeper>());
    for (int i = 0; i < count; ++i) threads.emplace_back([this, i] { Work(i); });
    // With every thread allowed to wake at once, nothing is left to watch.
    if (count > awake_target) watchdog = std::thread([this] { Watch(); });
  }

  void Submit(std::function<void()> work) {
    std::unique_lock lock(mutex);
    if (ending) return;
    jobs.push_back(Job{std::move(work), Clock::now()});
    // The thread woken finds the lock free: woken after unlocking.
    if (!asleep.empty() && busy + waking < awake_target) {
      Sleeper& woken = TakeSleeper();
      lock.unlock();
      woken.Wake();
    } else if (watchdog.joinable() && !watching) {
      watching = true;
      lock.unlock();
      watch_wake.notify_one();
    }
  }

  // Under `mutex`: the thread that slept last (its caches are the warmest)
  // is taken off the sleepers, counted as waking, to be woken after the
  // lock is let go.
  Sleeper& TakeSleeper() {
    const int index = asleep.back();
    asleep.pop_back();
    ++waking;
    return *sleepers[index];
  }

  // Under `mutex`: every sleeping thread is taken, to be woken after.
  std::vector<Sleeper*> TakeAllSleepers() {
    std::vector<Sleeper*> all;
    while (!asleep.empty()) all.push_back(&TakeSleeper());
    return all;
  }

  void Work(int index) {
    std::unique_lock lock(mutex);
    for (;;) {
      while (jobs.empty() && !joining && !ending) {
        asleep.push_back(index);
        lock.unlock();
        sleepers[index]->Sleep();  // whoever wakes it took it off `asleep`
        lock.lock();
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
          !asleep.empty()) {
        Sleeper& woken = TakeSleeper();
        lock.unlock();
        woken.Wake();
        lock.lock();
      }
    }
  }

  void Stop(bool run_queued) {
    std::vector<Sleeper*> woken;
    {
      std::lock_guard lock(mutex);
      if (run_queued)
        joining = true;
      else
        ending = true;
      woken = TakeAllSleepers();
    }
    for (Sleeper* sleeper : woken) sleeper->Wake();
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
    std::vector<Sleeper*> woken = TakeAllSleepers();
    lock.unlock();
    for (Sleeper* sleeper : woken) sleeper->Wake();
    watch_wake.notify_all();
    lock.lock();
    return idle.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [this] { return busy == 0; });
  }

  std::mutex mutex;
  std::condition_variable idle;        // the last busy thread finished
  std::condition_variable watch_wake;  // the watchdog waits here
  std::deque<Job> jobs;
  std::vector<std::unique_ptr<Sleeper>> sleepers;  // one per thread, by index; fixed
  std::vector<int> asleep;  // threads waiting for work, by index, the last to sleep last
  int awake_target = 1;     // threads woken for new work without waiting
  int busy = 0;             // threads running a piece of work
  int waking = 0;           // threads woken that have not taken work yet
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
