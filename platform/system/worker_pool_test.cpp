#include "platform/system/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zelmor::platform {
namespace {

using namespace std::chrono_literals;

// A gate that work waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
};

TEST(WorkerPool, JoinRunsEverythingQueuedOnce) {
  constexpr int kPieces = 2000;
  std::atomic<int> ran{0};
  std::vector<std::atomic<int>> times(kPieces);
  WorkerPool pool(8);
  for (int i = 0; i < kPieces; ++i)
    pool.Submit([&, i] {
      times[i]++;
      ran++;
    });
  pool.Join();
  EXPECT_EQ(ran, kPieces);
  for (int i = 0; i < kPieces; ++i) EXPECT_EQ(times[i], 1) << i;
}

TEST(WorkerPool, WorkThatBlocksEveryCoreDoesNotHoldUpTheRest) {
  // As many pieces as the machine has cores block (slow handlers); work
  // submitted after them still runs, on the pool's further threads.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  WorkerPool pool(cores + 2);
  Gate gate;
  std::atomic<int> blocked{0};
  for (int i = 0; i < cores; ++i)
    pool.Submit([&] {
      blocked++;
      gate.Wait();
    });
  for (int i = 0; i < 30000 && blocked < cores; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(blocked, cores);
  std::promise<void> done;
  pool.Submit([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  gate.Open();
  pool.Join();
}

TEST(WorkerPool, AOneThreadPoolRunsWorkInOrder) {
  WorkerPool pool(1);
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) pool.Submit([&order, i] { order.push_back(i); });
  pool.Join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, DestructionWaitsForRunningWork) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    WorkerPool pool(2);
    pool.Submit([&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    for (int i = 0; i < 30000 && !started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
  }
  EXPECT_TRUE(finished);
}

// Stopping at the end of a process drops what is queued and waits only a
// moment for what runs: a call that hangs is left to its thread.
TEST(WorkerPool, StopWithinDropsQueuedWorkAndLeavesWorkThatHangs) {
  std::atomic<int> ran{0};
  Gate gate;  // outlives the pool: the left thread waits on it
  std::atomic<bool> started{false};
  {
    WorkerPool pool(1);
    pool.Submit([&] {
      started = true;
      gate.Wait();
      ran++;
    });
    pool.Submit([&] { ran += 100; });  // queued behind: dropped
    for (int i = 0; i < 30000 && !started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
    EXPECT_FALSE(pool.StopWithin(50));
  }
  gate.Open();  // the hanging call ends on its own thread, later
  for (int i = 0; i < 30000 && ran == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran, 1);

  WorkerPool quick(2);
  quick.Submit([&] { ran++; });
  for (int i = 0; i < 30000 && ran < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(quick.StopWithin(30000));
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace zelmor::platform
