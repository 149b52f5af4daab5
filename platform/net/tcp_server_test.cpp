// The TCP server component against real loopback sockets: the connection
// limit and the listen backlog, pausing reads, closing a client that reads
// nothing of its answer, recovering from a failed accept, handing a
// listening socket and a connection from one server to another, and TLS
// connections beside plain ones.
#include "platform/net/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace zelmor::platform {
namespace {

using namespace std::chrono_literals;

// A blocking client socket to 127.0.0.1, from `from` (another loopback
// address stands for another client machine).
class Peer {
 public:
  explicit Peer(int port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes with a reset (RST) instead of an orderly end.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void Send(std::string_view bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Reads up to `limit` bytes, waiting at most `ms`; "" on close or timeout.
  std::string Read(std::size_t limit, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    std::string out(limit, '\0');
    ssize_t n = ::recv(fd_, out.data(), limit, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  // True when the server closes the connection within `ms` (bytes before the
  // end are skipped).
  bool ClosedWithin(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  int fd() const { return fd_; }
  // "127.0.0.1:<port>" of this end, as the server should report it.
  std::string Address() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }

 private:
  int fd_;
  bool connected_ = false;
};

// What a server reported, by connection id.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConnectionId> entered;
  std::map<ConnectionId, std::string> addresses;
  std::map<ConnectionId, std::string> arrived;
  std::vector<ConnectionId> left;
  std::vector<ConnectionId> ready;
  int full_calls = 0;
  std::size_t last_waiting = 0;  // as the last `full` told it
  // Called with the lock held, on the loop, with the number waiting.
  std::function<void(std::size_t waiting)> on_full;
  // Whether a client that left is closed, as the server program does once
  // nothing is in hand for it.
  bool close_on_left = true;

  // Waits for `condition` (called with the lock held); the bound only ends
  // a failing run, a slow build under load never meets it.
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, condition);
  }
};

// An event loop on its own thread with servers on it; everything the
// servers are asked to do runs on that thread.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    OnLoop([this] { servers_.clear(); });
    loop_.Stop();
    thread_.join();
  }

  // Runs `work` on the loop's thread and waits for it.
  template <typename Work>
  auto OnLoop(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    loop_.Post([&task] { task(); });
    return result.get();
  }

  // A server on the loop reporting into a record of the fixture (which
  // outlives every server, since clients may leave until the end).
  std::pair<TcpServer&, Record&> NewServer() {
    Record& record = records_.emplace_back();
    TcpServer* created = OnLoop([&] {
      auto self = std::make_shared<TcpServer*>(nullptr);
      TcpServer::Events events{[&record](ConnectionId id, const std::string& address) {
                                 std::lock_guard lock(record.mutex);
                                 record.entered.push_back(id);
                                 record.addresses[id] = address;
                                 record.changed.notify_all();
                               },
                               [&record](ConnectionId id, std::string_view bytes) {
                                 std::lock_guard lock(record.mutex);
                                 record.arrived[id] += bytes;
                                 record.changed.notify_all();
                               },
                               [&record, self](ConnectionId id) {
                                 bool close = false;
                                 {
                                   std::lock_guard lock(record.mutex);
                                   record.left.push_back(id);
                                   close = record.close_on_left;
                                   record.changed.notify_all();
                                 }
                                 if (close) (*self)->Close(id);
                               },
                               [&record](std::size_t waiting) {
                                 std::lock_guard lock(record.mutex);
                                 ++record.full_calls;
                                 record.last_waiting = waiting;
                                 if (record.on_full) record.on_full(waiting);
                                 record.changed.notify_all();
                               },
                               [&record](ConnectionId id) {
                                 std::lock_guard lock(record.mutex);
                                 record.ready.push_back(id);
                                 record.changed.notify_all();
                               }};
      servers_.push_back(std::make_unique<TcpServer>(loop_, std::move(events)));
      *self = servers_.back().get();
      return servers_.back().get();
    });
    return {*created, record};
  }

  // Waits until `server` holds `count` clients waiting for a place (the
  // bound only ends a failing run).
  bool WaitingBecomes(TcpServer& server, std::size_t count) {
    return testing::Eventually(
        30000, [&] { return OnLoop([&] { return server.WaitingCount(); }) == count; });
  }

  int Listen(TcpServer& server) {
    return OnLoop([&] { return server.Listen(0) ? server.ListeningPort() : -1; });
  }

  EventLoop loop_;
  std::thread thread_;
  std::list<Record> records_;
  std::vector<std::unique_ptr<TcpServer>> servers_;
};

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

TEST_F(TcpServerTest, PausedConnectionReadsNothingUntilResumed) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  const int port = Listen(server);
  Peer peer(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  const ConnectionId id = record.entered[0];
  OnLoop([&] { server.PauseReading(id); });
  peer.Send("held");
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.arrived[id], "");
  }
  OnLoop([&] { server.ResumeReading(id); });
  EXPECT_TRUE(record.WaitFor([&] { return record.arrived[id] == "held"; }));
}

TEST_F(TcpServerTest, FileAnswersOfSeveralConnectionsArriveWholeAndInOrder) {
  // Big file answers go out piece by piece, each connection in turn; every
  // client must still get exactly its slices, in order, followed by the
  // answer queued after them.
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  const int port = Listen(server);
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  char path_template[] = "/tmp/zelmor-tcp-file-XXXXXX";
  const int fd = ::mkstemp(path_template);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  auto file = ReadableFile::Open(path_template);
  ::unlink(path_template);
  ASSERT_TRUE(file);
  auto shared = std::make_shared<ReadableFile>(std::move(*file));

  // clang-format off
  const std::vector<std::vector<FileSlice>> cases = {
      {{0, static_cast<int64_t>(content.size())}},  // the whole file
      {{1000, 700000}, {5, 10}, {2000000, 1100000}},  // ranges, out of order
      {},                                             // a file answer with no bytes
  };
  // clang-format on
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i < cases.size(); ++i) peers.push_back(std::make_unique<Peer>(port));
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == cases.size(); }));
  std::vector<std::string> expected;
  OnLoop([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string want = "head " + std::to_string(i) + "\r\n\r\n";
      for (const FileSlice& slice : cases[i])
        want += content.substr(static_cast<std::size_t>(slice.offset),
                               static_cast<std::size_t>(slice.length));
      want += "next";
      expected.push_back(want);
      server.Send(record.entered[i],
                  Outgoing{"head " + std::to_string(i) + "\r\n\r\n", "", shared, cases[i]},
                  nullptr);
      server.Send(record.entered[i], Outgoing{"next", "", nullptr, {}}, nullptr);
    }
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string got;
    while (got.size() < expected[i].size()) {
      std::string more = peers[i]->Read(1 << 20, 30000);
      if (more.empty()) break;
      got += more;
    }
    EXPECT_TRUE(got == expected[i])
        << "connection " << i << ": " << got.size() << " of " << expected[i].size() << " bytes";
  }
}

TEST_F(TcpServerTest, ClientThatReadsNothingOfItsAnswerIsClosed) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  const int port = Listen(server);
  // Far more than the socket buffers of both ends hold.
  const std::string body(32 << 20, 'x');

  Peer reader(port), sleeper(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 2; }));
  std::promise<SendResult> slept, read;
  OnLoop([&] {
    server.Send(record.entered[0], Outgoing{"head\r\n\r\n", body, nullptr, {}},
                [&read](const SendResult& r) { read.set_value(r); });
    server.Send(record.entered[1], Outgoing{"head\r\n\r\n", body, nullptr, {}},
                [&slept](const SendResult& r) { slept.set_value(r); });
  });

  // The reader takes its answer slowly but steadily; the sleeper reads
  // nothing. Stalls are looked for often with a limit far above the
  // reader's pauses.
  std::thread reading([&] {
    std::size_t total = 0;
    while (total < body.size() + 8) {
      std::string got = reader.Read(1 << 20, 30000);
      if (got.empty()) break;
      total += got.size();
      std::this_thread::sleep_for(2ms);
    }
  });
  auto read_result = read.get_future();
  auto slept_result = slept.get_future();
  for (int i = 0; i < 100 && read_result.wait_for(0s) != std::future_status::ready; ++i) {
    OnLoop([&] { server.CloseStalledWriters(1000); });
    std::this_thread::sleep_for(100ms);
  }
  reading.join();
  ASSERT_EQ(read_result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(read_result.get().body_sent);

  for (int i = 0; i < 100 && slept_result.wait_for(0s) != std::future_status::ready; ++i) {
    OnLoop([&] { server.CloseStalledWriters(1000); });
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(slept_result.wait_for(0s), std::future_status::ready);
  SendResult result = slept_result.get();
  EXPECT_FALSE(result.body_sent);
  EXPECT_TRUE(result.head_sent);
  EXPECT_TRUE(sleeper.ClosedWithin(30000));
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

// A client that resets its connection can be sent nothing more: the
// server closes it itself and its place goes to the next client at once,
// before the owner does anything. One that only ends its side keeps its
// place until the owner closes it, and still gets what is sent to it.
TEST_F(TcpServerTest, AResetConnectionFreesItsPlaceAtOnceAnEndedOneDoesNot) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  {
    std::lock_guard lock(record.mutex);
    record.close_on_left = false;
  }
  OnLoop([&] { server.SetConnectionLimit(1); });
  const int port = Listen(server);
  Peer resetting(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  Peer ending(port);
  ASSERT_TRUE(WaitingBecomes(server, 1));

  resetting.Reset();
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 2 && !record.left.empty(); }));
  EXPECT_EQ(record.left, std::vector<ConnectionId>{record.entered[0]});
  const ConnectionId ended = record.entered[1];
  EXPECT_EQ(record.addresses[ended], ending.Address());

  Peer next(port);
  ASSERT_TRUE(WaitingBecomes(server, 1));
  ::shutdown(ending.fd(), SHUT_WR);
  ASSERT_TRUE(record.WaitFor([&] { return record.left.size() == 2; }));
  EXPECT_TRUE(OnLoop([&] { return server.IsConnected(ended); }));
  OnLoop([&] { server.Send(ended, Outgoing{"answer", "", nullptr, {}}, nullptr); });
  EXPECT_EQ(ending.Read(100, 30000), "answer");
  EXPECT_EQ(OnLoop([&] { return server.WaitingCount(); }), 1u);
  OnLoop([&] { server.Close(ended); });
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 3; }));
  EXPECT_EQ(record.addresses[record.entered[2]], next.Address());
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

TEST_F(TcpServerTest, TlsConnectionsAreServedLikePlainOnesAndCountTowardTheLimit) {
  const auto& certificates = testing::TestCertificates::Get();
  ASSERT_TRUE(certificates.ok()) << "openssl program missing";
  TlsContext tls;
  ASSERT_TRUE(tls.Load(certificates.File("chain.pem"), certificates.File("site.key")).loaded);
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] { server.SetConnectionLimit(3); });
  const int port = Listen(server);
  const int tls_port = OnLoop([&] {
    server.SetHandshakeDeadline(30000);
    return server.ListenTls(0, tls) ? server.TlsListeningPort() : -1;
  });
  ASSERT_GT(tls_port, 0);
  auto client = [&] { return testing::TlsClient(tls_port, certificates.File("root.pem"), 30000); };

  // Entered at once, the bytes decrypted, the answer encrypted.
  testing::TlsClient talker(tls_port, certificates.File("root.pem"), 30000);
  ASSERT_TRUE(talker.Handshake());
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  const ConnectionId id = record.entered[0];
  ASSERT_TRUE(record.WaitFor([&] { return record.ready == std::vector<ConnectionId>{id}; }));
  ASSERT_TRUE(talker.Send("hello"));
  ASSERT_TRUE(record.WaitFor([&] { return record.arrived[id] == "hello"; }));
  EXPECT_TRUE(OnLoop([&] { return server.IsTls(id); }));
  EXPECT_EQ(OnLoop([&] { return server.Detach(id); }), -1);  // its keys stay here
  std::promise<SendResult> sent;
  OnLoop([&] {
    server.Send(id, Outgoing{"head;", "body", nullptr, {}},
                [&sent](const SendResult& result) { sent.set_value(result); });
  });
  EXPECT_EQ(talker.Read(9), "head;body");
  const SendResult result = sent.get_future().get();
  EXPECT_TRUE(result.head_sent && result.body_sent);
  EXPECT_EQ(result.bytes_sent, 9);

  // Garbage and silence instead of a handshake: entered, then left. The
  // deadline is short for these two only: a slow run must not cut a client
  // whose handshake was merely late.
  OnLoop([&] { server.SetHandshakeDeadline(300); });
  Peer garbage(tls_port);
  garbage.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(garbage.ClosedWithin(30000));
  Peer silent(tls_port);
  EXPECT_TRUE(silent.ClosedWithin(30000));
  ASSERT_TRUE(record.WaitFor([&] { return record.left.size() == 2; }));
  EXPECT_EQ(record.ready.size(), 1u);  // neither finished a handshake
  OnLoop([&] { server.SetHandshakeDeadline(30000); });

  // Plain and TLS connections share the limit of three.
  Peer plain(port);
  auto second = client();
  ASSERT_TRUE(second.Handshake());
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 5; }));
  Peer waiting(port);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(OnLoop([&] { return server.ConnectionCount(); }), 3u);

  // Closing says close_notify; the place goes to the client that waited.
  OnLoop([&] { server.Close(id); });
  EXPECT_TRUE(talker.EndsWithCloseNotify()) << talker.ending();
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 6; }));
  EXPECT_EQ(record.addresses[record.entered[5]], waiting.Address());
}

}  // namespace
}  // namespace zelmor::platform
