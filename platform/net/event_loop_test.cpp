// The control loop's termination signal: every SIGTERM or SIGINT reaches the
// handler while the loop runs, and once the loop is gone (the closing
// sequence and the exit under way) a late one ends nothing.
#include "platform/net/event_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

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

}  // namespace
}  // namespace zelmor::platform
