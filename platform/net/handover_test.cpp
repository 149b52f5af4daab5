// The handover link between two ends in one process, the successor's end
// taken from the environment as a successor takes it: messages in order,
// a descriptor that arrives usable, and the end of the link when the other
// side goes.
#include "platform/net/handover.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelmor::platform {
namespace {

TEST(HandoverLinkTest, SuccessorEndComesFromTheEnvironmentAndCarriesDescriptors) {
  EventLoop loop;
  auto predecessor = HandoverLink::Create(loop);
  ASSERT_NE(predecessor, nullptr);
  // One listening socket per address, of either family, plain and HTTPS.
  const std::vector<int> listeners = {::socket(AF_INET, SOCK_STREAM, 0),
                                      ::socket(AF_INET6, SOCK_STREAM, 0)};
  const std::vector<int> tls_listeners = {::socket(AF_INET, SOCK_STREAM, 0),
                                          ::socket(AF_INET6, SOCK_STREAM, 0)};
  ASSERT_GE(listeners[1], 0);
  EXPECT_EQ(predecessor->ForSuccessor({listeners[0]}).descriptors.size(), 2u);
  const Inheritance inheritance = predecessor->ForSuccessor(listeners, tls_listeners);
  EXPECT_EQ(inheritance.descriptors,
            (std::vector<int>{inheritance.descriptors[0], listeners[0], listeners[1],
                              tls_listeners[0], tls_listeners[1]}));

  // What a successor finds: the far end under a number of its own.
  const int far = ::dup(inheritance.descriptors[0]);
  predecessor->CloseFarEnd();
  for (const std::string& variable : inheritance.environment) {
    const size_t equals = variable.find('=');
    ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
  }
  ::setenv("ZELMOR_HANDOVER_FD", std::to_string(far).c_str(), 1);
  auto inherited = HandoverLink::TakeInherited(loop);
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->listeners, listeners);
  EXPECT_EQ(inherited->tls_listeners, tls_listeners);
  EXPECT_EQ(std::getenv("ZELMOR_HANDOVER_FD"), nullptr);  // not for programs it starts
  EXPECT_EQ(std::getenv("ZELMOR_LISTEN_FD"), nullptr);
  EXPECT_EQ(std::getenv("ZELMOR_TLS_LISTEN_FD"), nullptr);
  EXPECT_FALSE(HandoverLink::TakeInherited(loop).has_value());
  HandoverLink& successor = *inherited->link;

  std::vector<std::string> heard_by_predecessor, heard_by_successor;
  int passed = -1;
  bool ended = false;
  predecessor->Receive(
      [&](HandoverLink::Message& message) {
        heard_by_predecessor.push_back(message.text);
        // Answered as the predecessor does: a number, then a connection.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        EXPECT_TRUE(predecessor->Send("counter 7"));
        EXPECT_TRUE(predecessor->Send("connection", {pair[0]}));
        EXPECT_EQ(::write(pair[1], "unread", 6), 6);  // waits in the connection
        ::close(pair[1]);
        predecessor.reset();  // the predecessor ends
      },
      [] {});
  successor.Receive(
      [&](HandoverLink::Message& message) {
        heard_by_successor.push_back(message.text);
        if (!message.descriptors.empty()) passed = message.descriptors[0];
        message.descriptors.clear();
      },
      [&] {
        ended = true;
        loop.Stop();
      });
  EXPECT_TRUE(successor.Send("ready"));
  loop.PostDelayed(60000, [&loop] { loop.Stop(); });  // ends a failing run only
  loop.Run();

  EXPECT_EQ(heard_by_predecessor, std::vector<std::string>{"ready"});
  EXPECT_EQ(heard_by_successor, (std::vector<std::string>{"counter 7", "connection"}));
  EXPECT_TRUE(ended);
  ASSERT_GE(passed, 0);
  char buffer[16] = {};
  EXPECT_EQ(::read(passed, buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "unread");
  ::close(passed);
  HandoverLink::CloseInherited(listeners);
  HandoverLink::CloseInherited(tls_listeners);
}

// Far more descriptors than the system takes at once, one message each
// and in long lists, while the other side does not read yet: they wait in
// the link, WhenSent says when the last has gone, and every one arrives
// usable, in order.
TEST(HandoverLinkTest, EveryDescriptorArrivesThoughTheSystemTakesFewAtATime) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  constexpr int kSingles = 1500;  // one message each: more than the link holds
  constexpr int kListed = 1000;   // in one call, split into messages of 253
  if (limit.rlim_cur < 3 * (kSingles + kListed)) GTEST_SKIP() << "too few descriptors allowed";

  EventLoop loop;
  auto predecessor = HandoverLink::Create(loop);
  ASSERT_NE(predecessor, nullptr);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int far = ::dup(predecessor->ForSuccessor({listener}).descriptors[0]);
  predecessor->CloseFarEnd();
  ::setenv("ZELMOR_HANDOVER_FD", std::to_string(far).c_str(), 1);
  ::setenv("ZELMOR_LISTEN_FD", std::to_string(listener).c_str(), 1);
  auto inherited = HandoverLink::TakeInherited(loop);
  ASSERT_TRUE(inherited.has_value());
  ::close(listener);
  HandoverLink& sender = *predecessor;
  HandoverLink& receiver = *inherited->link;

  // Each descriptor is a pipe's write end; its number travels in the text.
  std::vector<int> read_ends;
  auto pipe_end = [&read_ends] {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ends.push_back(fds[0]);
    return fds[1];
  };
  bool all_sent = false;
  for (int i = 0; i < kSingles; ++i)
    EXPECT_TRUE(sender.Send("connection " + std::to_string(i), {pipe_end()}));
  std::vector<int> listed;
  for (int i = 0; i < kListed; ++i) listed.push_back(pipe_end());
  EXPECT_TRUE(sender.Send("connections", listed));
  sender.WhenSent([&all_sent] { all_sent = true; });
  EXPECT_FALSE(all_sent);  // the system took only part of it

  std::vector<int> received;
  std::vector<std::string> texts;
  receiver.Receive(
      [&](HandoverLink::Message& message) {
        texts.push_back(message.text);
        received.insert(received.end(), message.descriptors.begin(), message.descriptors.end());
        message.descriptors.clear();
        if (received.size() == static_cast<std::size_t>(kSingles + kListed)) loop.Stop();
      },
      [] {});
  loop.PostDelayed(60000, [&loop] { loop.Stop(); });  // ends a failing run only
  loop.Run();

  EXPECT_TRUE(all_sent);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSingles + kListed));
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kSingles + 4));  // 1000 = 3 x 253 + 241
  EXPECT_EQ(texts[kSingles - 1], "connection " + std::to_string(kSingles - 1));
  // Descriptor i is the write end of pipe i.
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(::write(received[i], "x", 1), 1) << i;
    char c = 0;
    ASSERT_EQ(::read(read_ends[i], &c, 1), 1) << i;
    ::close(received[i]);
    ::close(read_ends[i]);
  }
}

TEST(HandoverLinkTest, NothingInheritedWithoutBothNumbersOrWithAWrongDescriptor) {
  EventLoop loop;
  struct Case {
    const char* link;
    const char* listener;
  };
  const std::string too_many = [] {
    std::string list = "3";
    for (std::size_t i = 0; i < HandoverLink::kMostListeners; ++i) list += ",3";
    return list;
  }();
  // The link is a socket of the right kind but the list of listening
  // sockets is none (empty, not numbers, too long).
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  const std::string link = std::to_string(pair[0]);
  for (const Case& c : {Case{"", "3"}, Case{"x", "3"}, Case{"0", "3"}, Case{"-1", "4"},
                        Case{link.c_str(), ""}, Case{link.c_str(), "3,"},
                        Case{link.c_str(), "3,x"}, Case{link.c_str(), too_many.c_str()}}) {
    SCOPED_TRACE(std::string(c.link) + " / " + c.listener);
    ::setenv("ZELMOR_HANDOVER_FD", c.link, 1);
    ::setenv("ZELMOR_LISTEN_FD", c.listener, 1);
    EXPECT_FALSE(HandoverLink::TakeInherited(loop).has_value());
    EXPECT_EQ(std::getenv("ZELMOR_HANDOVER_FD"), nullptr);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace zelmor::platform
