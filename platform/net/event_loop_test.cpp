// The control loop's termination signal: every SIGTERM or SIGINT reaches the
// handler while the loop runs, and once the loop is gone (the closing
// sequence and the exit under way) a late one ends nothing. A readable
// watch calls back for every arrival, on the loop, until it is gone.
#include "platform/net/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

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
