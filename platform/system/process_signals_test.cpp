/*
 * Sends signals to this very process and checks that they come back through the watched descriptor
 * as events, in the order they were sent.
 */
#include "platform/system/process_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelmor::platform {
namespace {

// Waits up to five seconds for the descriptor and takes what arrived.
std::vector<ProcessSignal> Wait(int fd, size_t count) {
  std::vector<ProcessSignal> taken;
  // Polls at most 50 times for 100 ms each and stops once count events are in; poll's result is
  // ignored because TakeProcessSignals never blocks.
  for (int i = 0; i < 50 && taken.size() < count; ++i) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    for (ProcessSignal s : TakeProcessSignals()) taken.push_back(s);
  }
  return taken;
}

TEST(ProcessSignals, ArriveAsEventsInOrder) {
  int fd = WatchProcessSignals();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WatchProcessSignals(), fd);  // installed once
  EXPECT_TRUE(TakeProcessSignals().empty());

  ASSERT_TRUE(SendShowRequest(getpid()));
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGHUP);
  // SIGINT has no case of its own and falls into kTerminate.
  kill(getpid(), SIGINT);
  std::vector<ProcessSignal> expected = {ProcessSignal::kShowRequest, ProcessSignal::kTerminate,
                                         ProcessSignal::kReload, ProcessSignal::kTerminate};
  EXPECT_EQ(Wait(fd, 4), expected);

  pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_EQ(Wait(fd, 1), std::vector<ProcessSignal>{ProcessSignal::kChildEnded});
  waitpid(child, nullptr, 0);
  // A pid of -1 is refused before kill is called.
  EXPECT_FALSE(SendShowRequest(-1));
}

}  // namespace
}  // namespace zelmor::platform
