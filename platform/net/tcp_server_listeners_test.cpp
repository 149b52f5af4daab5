// Listeners and admission against real loopback sockets: the connection
// limit and the clients waiting in a full house, the limit per address,
// recovering from a failed accept, ports that cannot be bound, and handing
// a listening socket and a connection from one server to another.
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
    EXPECT_EQ(OnLoop([&] { return server.ListeningHandle(); }), -1);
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
        {pipe_ends[0], "no TCP socket over IPv4"},
        {::socket(AF_INET, SOCK_DGRAM, 0), "no TCP socket over IPv4"},
        {::socket(AF_INET6, SOCK_STREAM, 0), "no TCP socket over IPv4"},
        {not_listening, "not listening"},
        {other_port, "listening on port "},
    };
    for (const auto& [fd, reason] : refused) {
      SCOPED_TRACE(reason);
      const int native = fd;  // clang 14 captures no structured binding
      const std::string refusal = OnLoop([&] { return new_server.AdoptListener(native, port); });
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

  // The new server shares the listening socket; the old one lets go of it
  // and hands its connection over. Nobody accepts for a moment: a client
  // connecting then waits in the backlog.
  OnLoop([&] {
    EXPECT_EQ(new_server.AdoptListener(::dup(old_server.ListeningHandle()), port), "");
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
    new_server.StartAccepting();
  });
  ASSERT_TRUE(new_record.WaitFor([&] { return new_record.entered.size() == 2; }));
  const ConnectionId moved = new_record.entered[0];
  ASSERT_TRUE(new_record.WaitFor([&] { return new_record.arrived[moved] == "two"; }));
  EXPECT_EQ(new_record.addresses[moved], old_record.addresses[old_id]);
  EXPECT_EQ(new_record.addresses[new_record.entered[1]], waiting.Address());
  OnLoop([&] { new_server.Send(moved, Outgoing{"answer", "", nullptr, {}}, nullptr); });
  EXPECT_EQ(idle.Read(100, 30000), "answer");
  {
    std::lock_guard lock(old_record.mutex);
    EXPECT_TRUE(old_record.left.empty());
    EXPECT_EQ(old_record.arrived[old_id], "one");
  }
  EXPECT_EQ(OnLoop([&] { return old_server.ConnectionCount(); }), 0u);
}

}  // namespace
}  // namespace zelmor::platform
