// The handover link between two ends in one process, the successor's end
// taken from the environment as a successor takes it: messages in order,
// a descriptor that arrives usable, and the end of the link when the other
// side goes.
#include "platform/handover.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zelmor::platform {
namespace {

TEST(HandoverLinkTest, SuccessorEndComesFromTheEnvironmentAndCarriesDescriptors) {
  EventLoop loop;
  auto predecessor = HandoverLink::Create(loop);
  ASSERT_NE(predecessor, nullptr);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const Inheritance inheritance = predecessor->ForSuccessor(listener);
  ASSERT_EQ(inheritance.descriptors.size(), 2u);
  EXPECT_EQ(inheritance.descriptors[1], listener);

  // What a successor finds: the far end under a number of its own.
  const int far = ::dup(inheritance.descriptors[0]);
  predecessor->CloseFarEnd();
  ::setenv("ZELMOR_HANDOVER_FD", std::to_string(far).c_str(), 1);
  ::setenv("ZELMOR_LISTEN_FD", std::to_string(listener).c_str(), 1);
  auto inherited = HandoverLink::TakeInherited(loop);
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->listener, listener);
  EXPECT_EQ(std::getenv("ZELMOR_HANDOVER_FD"), nullptr);  // not for programs it starts
  EXPECT_EQ(std::getenv("ZELMOR_LISTEN_FD"), nullptr);
  EXPECT_FALSE(HandoverLink::TakeInherited(loop).has_value());
  HandoverLink& successor = *inherited->link;

  std::vector<std::string> heard_by_predecessor, heard_by_successor;
  int passed = -1;
  bool ended = false;
  predecessor->Receive(
      [&](const HandoverLink::Message& message) {
        heard_by_predecessor.push_back(message.text);
        // Answered as the predecessor does: a number, then a connection.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        EXPECT_TRUE(predecessor->Send("counter 7"));
        EXPECT_TRUE(predecessor->Send("connection", pair[0]));
        EXPECT_EQ(::write(pair[1], "unread", 6), 6);  // waits in the connection
        ::close(pair[1]);
        predecessor.reset();  // the predecessor ends
      },
      [] {});
  successor.Receive(
      [&](const HandoverLink::Message& message) {
        heard_by_successor.push_back(message.text);
        if (message.descriptor >= 0) passed = message.descriptor;
      },
      [&] {
        ended = true;
        loop.Stop();
      });
  EXPECT_TRUE(successor.Send("ready"));
  loop.PostDelayed(5000, [&loop] { loop.Stop(); });
  loop.Run();

  EXPECT_EQ(heard_by_predecessor, std::vector<std::string>{"ready"});
  EXPECT_EQ(heard_by_successor, (std::vector<std::string>{"counter 7", "connection"}));
  EXPECT_TRUE(ended);
  ASSERT_GE(passed, 0);
  char buffer[16] = {};
  EXPECT_EQ(::read(passed, buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "unread");
  ::close(passed);
  ::close(listener);
}

TEST(HandoverLinkTest, NothingInheritedWithoutBothNumbersOrWithAWrongDescriptor) {
  EventLoop loop;
  struct Case {
    const char* link;
    const char* listener;
  };
  for (const Case& c : {Case{"", "3"}, Case{"x", "3"}, Case{"0", "3"}, Case{"-1", "4"}}) {
    SCOPED_TRACE(std::string(c.link) + " / " + c.listener);
    ::setenv("ZELMOR_HANDOVER_FD", c.link, 1);
    ::setenv("ZELMOR_LISTEN_FD", c.listener, 1);
    EXPECT_FALSE(HandoverLink::TakeInherited(loop).has_value());
    EXPECT_EQ(std::getenv("ZELMOR_HANDOVER_FD"), nullptr);
  }
}

}  // namespace
}  // namespace zelmor::platform
