// Listeners and admission against real loopback sockets: the connection
// limit and the clients waiting in a full house, the limit per address,
// recovering from a failed accept, ports that cannot be bound, listening on
// every address or on each address given, and handing listening sockets and
// connections of either family from one server to another.
#include <algorithm>
#include <cstdlib>

#include "platform/net/test_tcp_server.h"

namespace zelmor::platform {
namespace {

TEST_F(TcpServerTest, ConnectionsBeyondTheLimitWaitForAPlace) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] { server.SetConnectionLimit(2); });
  const int port = Listen(server);
  ASSERT_GT(port, 0);

  Peer first(port), second(port), third(port);
  ASSERT_TRUE(first.connected() && second.connected() && third.connected());
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 2; }));
  third.Send("waiting");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(OnLoop([&] { return server.ConnectionCount(); }), 2u);
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.entered.size(), 2u);
  }

  // One leaves: the third is taken from the backlog with its bytes.
  ::shutdown(first.fd(), SHUT_RDWR);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 3; }));
  const ConnectionId third_id = record.entered[2];
  ASSERT_TRUE(record.WaitFor([&] { return record.arrived[third_id] == "waiting"; }));
  EXPECT_TRUE(record.addresses[third_id].rfind("127.0.0.1:", 0) == 0);
}

TEST_F(TcpServerTest, AcceptingResumesAfterRunningOutOfDescriptors) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  const int port = Listen(server);
  // Every descriptor this process may have is taken but the client's own:
  // the kernel queues the client, the accept fails.
  std::vector<int> filler;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
    filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  Peer peer(port);
  ASSERT_TRUE(peer.connected());
  peer.Send("late");
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(record.mutex);
    EXPECT_TRUE(record.entered.empty());
  }
  for (int fd : filler) ::close(fd);
  EXPECT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  EXPECT_TRUE(record.WaitFor([&] { return !record.arrived.empty(); }));
}

// At the limit, a client waiting in the backlog is reported, and the
// room the owner makes for it lets it in; while no room is made it keeps
// waiting and is reported again.
TEST_F(TcpServerTest, AClientWaitingAtTheLimitIsReportedUntilRoomIsMade) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] { server.SetConnectionLimit(1); });
  const int port = Listen(server);
  Peer first(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  Peer waiting(port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(record.WaitFor([&] { return record.full_calls >= 2; }));  // no room made yet
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.entered.size(), 1u);
    const ConnectionId oldest = record.entered[0];
    EXPECT_EQ(record.last_waiting, 1u);
    record.on_full = [&server, oldest](std::size_t) { server.Close(oldest); };
  }
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 2; }));
  EXPECT_EQ(record.addresses[record.entered[1]], waiting.Address());
  EXPECT_TRUE(first.ClosedWithin(30000));
  // Nobody waits: nothing more is reported.
  const int calls = OnLoop([&] {
    std::lock_guard lock(record.mutex);
    record.on_full = nullptr;
    return record.full_calls;
  });
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.full_calls, calls);
}

// Every client waiting at the limit is counted in one report, so that the
// owner can make room for all of them at once; they are let in first come
// first served as places free.
TEST_F(TcpServerTest, WaitingClientsAreCountedAndLetInInTheOrderTheyCame) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] { server.SetConnectionLimit(2); });
  const int port = Listen(server);
  Peer first(port), second(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 2; }));
  std::vector<std::unique_ptr<Peer>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<Peer>(port));
    ASSERT_TRUE(WaitingBecomes(server, waiting.size()));
  }
  // One report counts them all.
  ASSERT_TRUE(record.WaitFor([&] { return record.last_waiting == 3; }));
  EXPECT_EQ(OnLoop([&] { return server.ConnectionCount(); }), 2u);

  // Two places free at once: the first two who came take them.
  OnLoop([&] {
    server.Close(record.entered[0]);
    server.Close(record.entered[1]);
  });
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 4; }));
  EXPECT_EQ(record.addresses[record.entered[2]], waiting[0]->Address());
  EXPECT_EQ(record.addresses[record.entered[3]], waiting[1]->Address());
  EXPECT_EQ(OnLoop([&] { return server.WaitingCount(); }), 1u);
  OnLoop([&] { server.Close(record.entered[2]); });
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 5; }));
  EXPECT_EQ(record.addresses[record.entered[4]], waiting[2]->Address());
}

// Clients accepted to wait belong to this server alone: when it stops
// listening (a successor takes the port) they are let in at once, past the
// limit, instead of being closed unanswered with the process.
TEST_F(TcpServerTest, ClientsWaitingWhenListeningStopsAreLetIn) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] { server.SetConnectionLimit(1); });
  const int port = Listen(server);
  Peer served(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  Peer first(port), second(port);
  ASSERT_TRUE(WaitingBecomes(server, 2));
  first.Send("first");
  OnLoop([&] { server.StopListening(); });
  ASSERT_TRUE(record.WaitFor([&] {
    return record.entered.size() == 3 && record.arrived[record.entered[1]] == "first";
  }));
  EXPECT_EQ(record.addresses[record.entered[2]], second.Address());
  EXPECT_EQ(OnLoop([&] { return server.ConnectionCount(); }), 3u);
}

// A waiting client that is gone before a place frees (it reset, or ended
// without sending a byte) is dropped: it is not counted as waiting, so no
// connection is closed for it, and it is never let in. One that has sent
// its request waits on, even when it ended its side after it.
TEST_F(TcpServerTest, AWaitingClientThatIsGoneIsDroppedUnreported) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] { server.SetConnectionLimit(1); });
  const int port = Listen(server);
  Peer served(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));

  struct Case {
    const char* name;
    std::function<void(Peer&)> act;
    bool waits_on;
  };
  const std::vector<Case> cases = {
      {"resets", [](Peer& peer) { peer.Reset(); }, false},
      {"ends without a byte", [](Peer& peer) { ::shutdown(peer.fd(), SHUT_WR); }, false},
      {"sends", [](Peer& peer) { peer.Send("asks"); }, true},
      {"sends and ends",
       [](Peer& peer) {
         peer.Send("asks and ends");
         ::shutdown(peer.fd(), SHUT_WR);
       },
       true},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::string> kept;
  std::size_t held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers.push_back(std::make_unique<Peer>(port));
    Peer& peer = *peers.back();
    ASSERT_TRUE(peer.connected());
    const std::string address = peer.Address();
    ASSERT_TRUE(WaitingBecomes(server, ++held));
    c.act(peer);
    if (c.waits_on) {
      kept.push_back(address);
    } else {
      EXPECT_TRUE(WaitingBecomes(server, --held));
    }
  }

  // Room for everyone: only those that wait on come in, with what they sent.
  OnLoop([&] { server.SetConnectionLimit(10); });
  ASSERT_TRUE(record.WaitFor([&] {
    return record.entered.size() == 1 + kept.size() &&
           record.arrived[record.entered[1]] == "asks" &&
           record.arrived[record.entered[2]] == "asks and ends";
  }));
  EXPECT_EQ(record.addresses[record.entered[1]], kept[0]);
  EXPECT_EQ(record.addresses[record.entered[2]], kept[1]);
  std::this_thread::sleep_for(300ms);  // nobody else comes
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.entered.size(), 3u);
}

// Places the owner still uses for connections gone from the server count
// toward the limit: a client waits while they are held and comes in once
// the owner gives them back.
TEST_F(TcpServerTest, PlacesTheOwnerHoldsCountTowardTheLimit) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] {
    server.SetConnectionLimit(2);
    server.SetPlacesHeld(1);
  });
  const int port = Listen(server);
  Peer served(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  Peer waiting(port);
  ASSERT_TRUE(WaitingBecomes(server, 1));
  OnLoop([&] { server.SetPlacesHeld(0); });
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 2; }));
  EXPECT_EQ(record.addresses[record.entered[1]], waiting.Address());
}

// At most so many connections from one address, served or waiting: a
// further one is closed at once and never reported, while another
// address still gets in; once one of the address's connections goes, it
// may have another.
TEST_F(TcpServerTest, AConnectionBeyondTheLimitOfItsAddressIsClosedAtOnce) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] {
    server.SetConnectionLimit(1);
    server.SetAddressLimit(2);
  });
  const int port = Listen(server);
  Peer served(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  Peer waiting(port);
  ASSERT_TRUE(WaitingBecomes(server, 1));
  Peer refused(port);
  EXPECT_TRUE(refused.ClosedWithin(30000));
  Peer other(port, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(WaitingBecomes(server, 2));

  OnLoop([&] { server.Close(record.entered[0]); });
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 2; }));
  EXPECT_EQ(record.addresses[record.entered[1]], waiting.Address());
  Peer again(port);
  EXPECT_TRUE(WaitingBecomes(server, 2));  // other, again
  std::lock_guard lock(record.mutex);
  for (ConnectionId id : record.entered) EXPECT_NE(record.addresses[id], refused.Address());
}

// A port that cannot be listened on (no port, or one another socket holds)
// is refused and leaves no listener behind: the server reports none, and
// listens on the next port it is given.
TEST_F(TcpServerTest, APortThatCannotBeBoundIsRefusedAndLeavesNoListener) {
  TcpServer& holder = NewServer().first;
  const int taken = Listen(holder);
  ASSERT_GT(taken, 0);
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  for (const int port : {-1, 65536, taken}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(OnLoop([&] { return server.Listen(port); }));
    EXPECT_EQ(OnLoop([&] { return server.ListeningPort(); }), 0);
    EXPECT_TRUE(OnLoop([&] { return server.ListeningHandles(); }).empty());
  }
  const int port = Listen(server);
  ASSERT_GT(port, 0);
  EXPECT_NE(port, taken);
  Peer client(port);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
}


TEST_F(TcpServerTest, ListenerAndConnectionMoveToAnotherServer) {
  auto old_made = NewServer();
  TcpServer& old_server = old_made.first;
  Record& old_record = old_made.second;
  auto new_made = NewServer();
  TcpServer& new_server = new_made.first;
  Record& new_record = new_made.second;
  const int port = Listen(old_server);
  ASSERT_GT(port, 0);
  // What is not a TCP socket listening on the port is refused and closed.
  {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[1]);
    const int not_listening = ::socket(AF_INET, SOCK_STREAM, 0);
    const int other_port = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::listen(other_port, 1), 0);  // on a free port of its own
    const std::vector<std::pair<int, std::string>> refused = {
        {pipe_ends[0], "no TCP socket over IPv4 or IPv6"},
        {::socket(AF_INET, SOCK_DGRAM, 0), "no TCP socket over IPv4 or IPv6"},
        {::socket(AF_UNIX, SOCK_STREAM, 0), "no TCP socket over IPv4 or IPv6"},
        {::socket(AF_INET6, SOCK_STREAM, 0), "not listening"},
        {not_listening, "not listening"},
        {other_port, "listening on port "},
    };
    for (const auto& [fd, reason] : refused) {
      SCOPED_TRACE(reason);
      const int native = fd;  // clang 14 captures no structured binding
      const std::string refusal =
          OnLoop([&] { return new_server.AdoptListeners({native}, port); });
      EXPECT_EQ(refusal.substr(0, reason.size()), reason) << refusal;
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
    }
  }

  Peer idle(port);
  ASSERT_TRUE(old_record.WaitFor([&] { return old_record.entered.size() == 1; }));
  const ConnectionId old_id = old_record.entered[0];
  EXPECT_EQ(old_record.addresses[old_id], idle.Address());
  idle.Send("one");
  ASSERT_TRUE(old_record.WaitFor([&] { return old_record.arrived[old_id] == "one"; }));
  // An IPv6 client on the same socket moves too.
  Peer idle6(port, "::1");
  ASSERT_TRUE(old_record.WaitFor([&] { return old_record.entered.size() == 2; }));
  const ConnectionId old_id6 = old_record.entered[1];
  EXPECT_EQ(old_record.addresses[old_id6], idle6.Address());
  EXPECT_EQ(idle6.Address().rfind("[::1]:", 0), 0u);

  // The new server shares the listening socket; the old one lets go of it
  // and hands its connection over. Nobody accepts for a moment: a client
  // connecting then waits in the backlog.
  OnLoop([&] {
    ASSERT_EQ(old_server.ListeningHandles().size(), 1u);
    EXPECT_EQ(new_server.AdoptListeners({::dup(old_server.ListeningHandles()[0])}, port), "");
    EXPECT_EQ(new_server.ListeningPort(), port);
    old_server.StopListening();
  });
  Peer waiting(port);
  ASSERT_TRUE(waiting.connected());
  // Bytes sent while the connection changes hands wait in the kernel.
  OnLoop([&] { old_server.PauseReading(old_id); });
  idle.Send("two");
  OnLoop([&] {
    int native = old_server.Detach(old_id);
    ASSERT_GE(native, 0);
    // Small writes of an accepted connection are not delayed.
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(::getsockopt(native, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_EQ(no_delay, 1);
    EXPECT_NE(new_server.Adopt(native), 0u);
    EXPECT_NE(new_server.Adopt(old_server.Detach(old_id6)), 0u);
    new_server.StartAccepting();
  });
  ASSERT_TRUE(new_record.WaitFor([&] { return new_record.entered.size() == 3; }));
  const ConnectionId moved = new_record.entered[0];
  ASSERT_TRUE(new_record.WaitFor([&] { return new_record.arrived[moved] == "two"; }));
  EXPECT_EQ(new_record.addresses[moved], old_record.addresses[old_id]);
  EXPECT_EQ(new_record.addresses[new_record.entered[1]], idle6.Address());
  EXPECT_EQ(new_record.addresses[new_record.entered[2]], waiting.Address());
  OnLoop([&] { new_server.Send(moved, Outgoing{"answer", "", nullptr, {}}, nullptr); });
  EXPECT_EQ(idle.Read(100, 30000), "answer");
  idle6.Send("six");
  ASSERT_TRUE(new_record.WaitFor(
      [&] { return new_record.arrived[new_record.entered[1]] == "six"; }));
  {
    std::lock_guard lock(old_record.mutex);
    EXPECT_TRUE(old_record.left.empty());
    EXPECT_EQ(old_record.arrived[old_id], "one");
  }
  EXPECT_EQ(OnLoop([&] { return old_server.ConnectionCount(); }), 0u);
}

// Where a server listens: every address by default (one socket that takes
// both families, an IPv4 client written as itself), or each address it is
// given at one port, all or none, or every IPv4 address when IPv6 is not
// to be had. Inherited sockets are taken only as exactly the addresses
// asked, or all closed.
TEST_F(TcpServerTest, ListensOnEveryAddressOrOnEachAddressGivenAllOrNone) {
  const ListenAddresses both{{Ipv4Loopback(), Ipv6Loopback()}};
  auto every = NewServer();
  auto each = NewServer();
  const int every_port = OnLoop([&] { return every.first.Listen(0) ? every.first.ListeningPort() : 0; });
  const int each_port = OnLoop([&] { return each.first.Listen(0, both) ? each.first.ListeningPort() : 0; });
  ASSERT_GT(every_port, 0);
  ASSERT_GT(each_port, 0);
  EXPECT_EQ(OnLoop([&] { return every.first.Listening(); }),
            (std::vector<ListeningAddress>{{Ipv6Any(), every_port, true}}));
  EXPECT_EQ(OnLoop([&] { return each.first.Listening(); }),
            (std::vector<ListeningAddress>{{Ipv4Loopback(), each_port, false},
                                           {Ipv6Loopback(), each_port, false}}));
  for (auto* made : {&every, &each}) {
    const int port = made == &every ? every_port : each_port;
    Record& record = made->second;
    Peer v4(port);
    Peer v6(port, "::1");
    ASSERT_TRUE(v4.connected() && v6.connected());
    ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 2; }));
    std::lock_guard lock(record.mutex);
    std::vector<std::string> seen{record.addresses[record.entered[0]],
                                  record.addresses[record.entered[1]]};
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{v4.Address(), v6.Address()}));
  }

  // One address taken by another socket: none is bound.
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 held{};
  held.sin6_family = AF_INET6;
  held.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof held;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), size), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &size);
  const int held_port = ntohs(held.sin6_port);
  auto refused = NewServer();
  EXPECT_FALSE(OnLoop([&] { return refused.first.Listen(held_port, both); }));
  EXPECT_TRUE(OnLoop([&] { return refused.first.Listening(); }).empty());
  EXPECT_FALSE(Peer(held_port).connected()) << "127.0.0.1 is not kept alone";
  // Nor every address, whose IPv6 socket takes IPv4 too.
  EXPECT_FALSE(OnLoop([&] { return refused.first.Listen(held_port); }));
  ::close(holder);

  // No IPv6 to be had: every IPv4 address, and why.
  ::setenv("ZELMOR_NO_IPV6", "1", 1);
  auto fallen = NewServer();
  std::string why;
  const bool listening = OnLoop([&] { return fallen.first.Listen(0, {}, &why); });
  ::unsetenv("ZELMOR_NO_IPV6");
  ASSERT_TRUE(listening);
  EXPECT_EQ(why, "ZELMOR_NO_IPV6=1");
  const int fallen_port = OnLoop([&] { return fallen.first.ListeningPort(); });
  EXPECT_EQ(OnLoop([&] { return fallen.first.Listening(); }),
            (std::vector<ListeningAddress>{{Ipv4Any(), fallen_port, false}}));
  EXPECT_TRUE(Peer(fallen_port).connected());
  EXPECT_FALSE(Peer(fallen_port, "::1").connected());

  // Handed over: exactly the sockets of the addresses, or none.
  const std::vector<int> each_handles = OnLoop([&] { return each.first.ListeningHandles(); });
  const std::vector<int> every_handles = OnLoop([&] { return every.first.ListeningHandles(); });
  ASSERT_EQ(each_handles.size(), 2u);
  ASSERT_EQ(every_handles.size(), 1u);
  const std::string v4_at = "127.0.0.1:" + std::to_string(each_port);
  struct Case {
    std::vector<int> natives;
    int port;
    ListenAddresses where;
    std::string refusal;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{::dup(each_handles[0])}, each_port, both, "1 socket for 2 addresses"},
      {{::dup(each_handles[0]), ::dup(each_handles[0])}, each_port, both, "listening on " + v4_at + " twice"},
      {{::dup(each_handles[0])}, each_port, {}, "listening on " + v4_at + ", which Address does not name"},
      {{::dup(every_handles[0])}, every_port, {{Ipv6Any()}},
       "listening on [::]:" + std::to_string(every_port) + " (IPv4 and IPv6), which Address does not name"},
      {{::dup(each_handles[0]), ::dup(each_handles[1])}, each_port, both, ""},
      {{::dup(every_handles[0])}, every_port, {}, ""},
      {{::dup(fallen.first.ListeningHandles()[0])}, fallen_port, {}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto taker = NewServer();
    EXPECT_EQ(OnLoop([&] { return taker.first.AdoptListeners(c.natives, c.port, c.where); }),
              c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(OnLoop([&] { return taker.first.Listening().size(); }), c.natives.size());
    } else {
      EXPECT_TRUE(OnLoop([&] { return taker.first.Listening(); }).empty());
      for (int native : c.natives) EXPECT_EQ(::fcntl(native, F_GETFD), -1);  // closed
    }
  }
}

}  // namespace
}  // namespace zelmor::platform
