// The plain transport against real loopback sockets: pausing reads, a
// long conversation on one connection, answers from files of several
// connections at once, closing a client that reads nothing of its answer,
// and a reset connection's place.
#include "platform/net/test_tcp_server.h"

namespace zelmor::platform {
namespace {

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

// Turn by turn, as a kept-alive client asks: each message is sent once the
// answer to the one before is in, so it comes to a socket that was read
// empty just before, and each answer is written while the next read waits.
// Messages that fill the read buffer, and ones larger than it, take turns
// with small ones. A message whose arrival went unnoticed would leave the
// conversation waiting.
TEST_F(TcpServerTest, EveryTurnOfALongConversationIsReadAndAnswered) {
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  const int port = Listen(server);
  Peer peer(port);
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  const ConnectionId id = record.entered[0];
  const std::vector<std::size_t> sizes = {89, 1, 64 * 1024, 200 * 1000, 4096, 300};
  std::size_t total = 0;
  int answered = 0;
  for (int turn = 0; turn < 240; ++turn) {
    const std::size_t size = sizes[static_cast<std::size_t>(turn) % sizes.size()];
    peer.Send(std::string(size, static_cast<char>('a' + turn % 26)));
    total += size;
    ASSERT_TRUE(record.WaitFor([&] { return record.arrived[id].size() == total; }))
        << "turn " << turn;
    const std::string answer = "answer " + std::to_string(turn) + "\n";
    OnLoop([&] {
      server.Send(id, Outgoing{answer, "", nullptr, {}}, [&answered](const SendResult& result) {
        if (result.body_sent) ++answered;
      });
    });
    std::string got;
    while (got.size() < answer.size()) {
      std::string more = peer.Read(answer.size() - got.size(), 30000);
      if (more.empty()) break;
      got += more;
    }
    ASSERT_EQ(got, answer);
  }
  EXPECT_EQ(OnLoop([&] { return answered; }), 240);
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.arrived[id].size(), total);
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

}  // namespace
}  // namespace zelmor::platform
