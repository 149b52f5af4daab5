// The control loop's termination signal: every SIGTERM or SIGINT reaches the
// handler while the loop runs, and once the loop is gone (the closing
// sequence and the exit under way) a late one ends nothing. Work posted from
// other threads, before and while the loop runs, all runs on the loop, in
// the order each thread posted it. A readable watch calls back for every
// arrival, on the loop, until it is gone.
#include "platform/net/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelmor::platform {
namespace {

TEST(EventLoopTest, EverySignalToEndReachesTheHandler) {
  EventLoop loop;
  int calls = 0;
  loop.OnTerminate([&] {
    if (++calls == 3) loop.Stop();
  });
  loop.Post([] {
    std::raise(SIGTERM);
    std::raise(SIGINT);
    std::raise(SIGTERM);
  });
  loop.Run();
  EXPECT_EQ(calls, 3);
}

TEST(EventLoopTest, WorkFromOtherThreadsAllRunsOnTheLoopInEachThreadsOrder) {
  // Bursts and single posts, some before the loop runs, to a loop with no
  // timer or socket of its own: it waits for nothing but this work. A
  // wake-up lost (between the loop taking a batch and a thread adding to
  // the next, or before the loop first waits) would leave work behind
  // until the bound gives up.
  constexpr int kThreads = 4;
  constexpr int kPosts = 3000;
  EventLoop loop;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the loop only
  bool elsewhere = false;
  int done = 0;
  std::promise<void> all_ran;
  std::thread looping([&] { loop.Run(); });
  const std::thread::id loop_thread = looping.get_id();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop.Post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) elsewhere = true;
          seen[static_cast<std::size_t>(t)].push_back(i);
          if (++done == kThreads * kPosts) all_ran.set_value();
        });
        if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const bool finished =
      all_ran.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  loop.Stop();
  looping.join();
  ASSERT_TRUE(finished) << done << " of " << kThreads * kPosts << " ran";
  EXPECT_FALSE(elsewhere);
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<int>& order = seen[static_cast<std::size_t>(t)];
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kPosts)) << "thread " << t;
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST(EventLoopTest, ASignalAfterTheLoopIsGoneEndsNothing) {
  // In a child process: the old behaviour would end the test program.
  EXPECT_EXIT(
      {
        {
          EventLoop loop;
          loop.OnTerminate([&] { loop.Stop(); });
          loop.Post([] { std::raise(SIGTERM); });
          loop.Run();
        }
        std::raise(SIGTERM);
        std::raise(SIGINT);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// Each byte written is one arrival: the watch takes it and writes the next,
// until the third, whose callback ends the watch itself; a fourth byte then
// calls nothing. The pipe stays the test's: it is still open afterwards.
TEST(EventLoopTest, AReadableWatchCallsBackUntilItIsGone) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
  EventLoop loop;
  std::string taken;
  std::unique_ptr<ReadableWatch> watch;
  watch = std::make_unique<ReadableWatch>(loop, pipe_ends[0], [&] {
    char byte = 0;
    while (read(pipe_ends[0], &byte, 1) == 1) taken += byte;
    if (taken.size() == 3) {
      watch.reset();
      ASSERT_EQ(write(pipe_ends[1], "d", 1), 1);
      loop.PostDelayed(50, [&] { loop.Stop(); });
      return;
    }
    ASSERT_EQ(write(pipe_ends[1], taken.size() == 1 ? "b" : "c", 1), 1);
  });
  ASSERT_EQ(write(pipe_ends[1], "a", 1), 1);
  loop.Run();
  EXPECT_EQ(taken, "abc");
  char byte = 0;
  EXPECT_EQ(read(pipe_ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'd');
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace zelmor::platform
