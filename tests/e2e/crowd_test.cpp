// The server program among slow and hostile clients: requests that are not
// whole in time are answered 408 and closed, so that a full house of such
// clients lets a newcomer in; at a full house, waiting clients close idle
// connections (silent ones before kept-alive ones), and half-sent heads and
// handshakes once none is idle; clients that connect and reset cost no
// real client its connection; one address has only so many connections;
// handler calls that sleep leave the static files answered meanwhile; and
// the closing sequence runs at once on SIGTERM or SIGINT, repeated or not,
// even while a handler call never returns.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace zelmor::e2e {
namespace {

using testing::TestCertificates;
using testing::TlsClient;

// Connections to `port` as the server's side holds them (established, or
// ended by the client and not yet closed by the server): served, waiting
// for a place, or still in the listen backlog. An IPv4 client of the
// socket that takes both families is in the IPv6 table.
size_t ServerSideConnections(int port) {
  size_t count = 0;
  for (const TcpSocketRow& row : TcpSocketsOnPort(port))
    if (row.state == "01" || row.state == "08") ++count;
  return count;
}

// Waits until the server's side holds exactly `count` connections on
// `ports` together (the connection that saw it start is gone, say).
bool HoldsConnections(const std::vector<int>& ports, size_t count) {
  return Eventually(kAnswerMs, [&] {
    size_t held = 0;
    for (int port : ports) held += ServerSideConnections(port);
    return held == count;
  });
}

class Crowd : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(server_.site_dir() / "a.txt", "hi\n");
    WriteText(server_.instance() / "Restart.ini", "[General]\nRestart=0\n");
  }

  // GET /sleep?s=<seconds> answered by the sleep handler library.
  void AddSleepHandler() {
    fs::copy_file(fs::path(LibDir()) / "sleep_handler.so",
                  server_.server_dir() / "DLL" / "sleep_handler.so");
    WriteText(server_.instance() / "ApiDll.xml",
              "<Main><Api><sleep><Url>/sleep</Url><Link>sleep_handler.so</Link>"
              "<Name>sleep_api</Name><Submit>s</Submit><Mime>txt</Mime><Expires>0</Expires>"
              "</sleep></Api></Main>");
  }
  // Handler calls begun so far.
  size_t SleepCallsBegun() const {
    return Count(ReadText(server_.server_dir() / "Tmp" / "sleep_calls.txt"), "begun\n");
  }
  // Ends the sleep of every handler call, under way or to come.
  void ReleaseSleepCalls() const { WriteText(server_.server_dir() / "Tmp" / "sleep_release", ""); }

  ServerProcess server_;
};

// With room for two connections, one client trickles a head (a byte now and
// then, each of which used to start the idle clock again) and another sends
// a head and only part of its body; a newcomer waits. Each is answered 408
// once its head (counted from its first byte) or its body (counted from the
// end of its head) is late, and closed; the newcomer is then served.
TEST_F(Crowd, RequestsNotWholeInTimeAre408AndClosedSoANewcomerGetsIn) {
  WriteText(server_.instance() / "Global.ini",
            "[General]\nMaxConnections=2\nClientHeaderTimeout=1\nClientBodyTimeout=2\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  Client trickler(server_.port());
  trickler.Send("GET /a.txt HTTP/1.1\r\n");
  Client uploader(server_.port());
  uploader.Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  ASSERT_TRUE(Eventually(kAnswerMs, [&] {
    return fs::exists(server_.Spool(ServerProcess::kFirstClientRay + 1) / "Data.tmp");
  }));
  Client newcomer(server_.port());
  ASSERT_TRUE(newcomer.connected());
  newcomer.Send(kKeepAliveGet);

  std::string to_trickler;
  Eventually(kAnswerMs, [&] {
    trickler.Send("X");
    to_trickler = trickler.ReadFor(100);
    return !to_trickler.empty();
  });
  EXPECT_EQ(StatusLine(to_trickler), "HTTP/1.1 408 Request Timeout") << to_trickler;
  EXPECT_NE(to_trickler.find("<h1>Request Timeout</h1>"), std::string::npos);
  EXPECT_EQ(HeaderValue(to_trickler, "Connection"), "close");
  EXPECT_TRUE(trickler.ClosedWithin(kAnswerMs));
  const std::string to_uploader = uploader.ReadResponse();
  EXPECT_EQ(StatusLine(to_uploader), "HTTP/1.1 408 Request Timeout") << to_uploader;
  EXPECT_TRUE(uploader.ClosedWithin(kAnswerMs));
  EXPECT_EQ(Body(newcomer.ReadResponse()), "hi\n");

  // Both are in the access log, the POST with its head.
  EXPECT_EQ(server_.Stop(), 0);
  const std::string history = HistoryText(server_.instance());
  EXPECT_NE(history.find(" --- --- "), std::string::npos) << history;
  EXPECT_NE(history.find(" POST /form HTTP/1.1 408 Request Timeout "), std::string::npos)
      << history;
}

// As many connections go as clients wait, the least recently used first:
// six kept-alive clients fill the house, three newcomers come, and exactly
// the three that were idle longest are closed; the others keep their
// connections and are answered on them.
TEST_F(Crowd, WaitingClientsCloseAsManyIdleConnectionsLeastRecentlyUsedFirst) {
  WriteText(server_.instance() / "Global.ini", "[General]\nMaxConnections=6\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  ASSERT_TRUE(HoldsConnections({server_.port()}, 0));
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 6; ++i) {
    kept.push_back(std::make_unique<Client>(server_.port()));
    kept.back()->Send(kKeepAliveGet);
    ASSERT_EQ(Body(kept.back()->ReadResponse()), "hi\n") << i;
  }
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(std::make_unique<Client>(server_.port()));
    newcomers.back()->Send(kKeepAliveGet);
  }
  for (auto& newcomer : newcomers) EXPECT_EQ(Body(newcomer->ReadResponse()), "hi\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kept[i]->ClosedWithin(kAnswerMs)) << i;
  for (int i = 3; i < 6; ++i) {
    kept[i]->Send(kKeepAliveGet);
    EXPECT_EQ(Body(kept[i]->ReadResponse()), "hi\n") << i;
  }
}

// Connections that have sent nothing go before a kept-alive client, even
// one idle for longer: two silent connections and a kept-alive client fill
// the house, two newcomers are let in, and the kept-alive client is still
// answered on its connection.
TEST_F(Crowd, SilentConnectionsGoBeforeAKeptAliveClient) {
  WriteText(server_.instance() / "Global.ini", "[General]\nMaxConnections=3\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  ASSERT_TRUE(HoldsConnections({server_.port()}, 0));
  Client keeper(server_.port());
  keeper.Send(kKeepAliveGet);
  ASSERT_EQ(Body(keeper.ReadResponse()), "hi\n");
  Client silent1(server_.port()), silent2(server_.port());
  ASSERT_TRUE(HoldsConnections({server_.port()}, 3));

  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(std::make_unique<Client>(server_.port()));
    newcomers.back()->Send(kKeepAliveGet);
    EXPECT_EQ(Body(newcomers.back()->ReadResponse()), "hi\n") << i;
  }
  EXPECT_TRUE(silent1.ClosedWithin(kAnswerMs));
  EXPECT_TRUE(silent2.ClosedWithin(kAnswerMs));
  keeper.Send(kKeepAliveGet);
  EXPECT_EQ(Body(keeper.ReadResponse()), "hi\n");
}

// A flood of clients that connect and reset at once costs nobody a place:
// a kept-alive client in a house of three keeps its connection through
// hundreds of them, and a newcomer after them is answered.
TEST_F(Crowd, AConnectAndResetFloodLeavesAKeptAliveClientItsConnection) {
  constexpr int kFlood = 400;
  WriteText(server_.instance() / "Global.ini", "[General]\nMaxConnections=3\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  Client keeper(server_.port());
  keeper.Send(kKeepAliveGet);
  ASSERT_EQ(Body(keeper.ReadResponse()), "hi\n");
  std::vector<std::thread> flooders;
  for (int t = 0; t < 2; ++t)
    flooders.emplace_back([port = server_.port()] {
      for (int i = 0; i < kFlood / 2; ++i) Client(port).Reset();
    });
  for (auto& flooder : flooders) flooder.join();
  Client newcomer(server_.port());
  newcomer.Send(kKeepAliveGet);
  EXPECT_EQ(Body(newcomer.ReadResponse()), "hi\n");
  keeper.Send(kKeepAliveGet);
  EXPECT_EQ(Body(keeper.ReadResponse()), "hi\n");
}

// With MaxConnectionsPerAddress=2, a third connection from one address is
// closed at once, unanswered, while another address still gets in; once
// one of the first two has gone, the address may connect again.
TEST_F(Crowd, AConnectionBeyondTheLimitOfItsAddressIsClosedAtOnce) {
  WriteText(server_.instance() / "Global.ini",
            "[General]\nMaxConnections=10\nMaxConnectionsPerAddress=2\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  const char* crowded = "127.0.0.3";
  auto first = std::make_unique<Client>(server_.port(), crowded);
  Client second(server_.port(), crowded);
  for (Client* client : {first.get(), &second}) {
    client->Send(kKeepAliveGet);
    ASSERT_EQ(Body(client->ReadResponse()), "hi\n");
  }
  Client refused(server_.port(), crowded);
  ASSERT_TRUE(refused.connected());
  refused.Send(kKeepAliveGet);
  EXPECT_TRUE(refused.ClosedWithin(kAnswerMs));
  EXPECT_EQ(refused.ReadResponse(0), "");
  Client elsewhere(server_.port(), "127.0.0.4");
  elsewhere.Send(kKeepAliveGet);
  EXPECT_EQ(Body(elsewhere.ReadResponse()), "hi\n");

  first.reset();
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    Client again(server_.port(), crowded);
    again.Send(kKeepAliveGet);
    return Body(again.ReadResponse()) == "hi\n";
  }));
}

// A full house of requests that never finish: two clients that sent half
// a head (plain, or over TLS) or never finished a TLS handshake. Once they
// have been at it for the shed age (5 s), a waiting newcomer makes the
// older one go: a head is answered 408, closed and logged as one that ran
// out of time; a handshake, which no answer can reach, is closed. The
// younger one stays: one client waited, one place was made.
TEST(CrowdOfHalfRequests, TheOldestGoesForANewcomerAtAFullHouse) {
  ASSERT_TRUE(TestCertificates::Get().ok()) << "openssl program missing";
  enum class Holding { kPlainHead, kTlsHead, kTlsHandshake };
  struct Case {
    const char* name;
    Holding holding;
  };
  const std::vector<Case> cases = {
      {"half a head", Holding::kPlainHead},
      {"half a head over TLS", Holding::kTlsHead},
      {"a TLS handshake never finished", Holding::kTlsHandshake},
  };
  constexpr std::string_view kHalfHead = "GET /a.txt HTTP/1.1\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    const int tls_port = FreePort();
    WriteText(server.site_dir() / "a.txt", "hi\n");
    WriteText(server.instance() / "Restart.ini", "[General]\nRestart=0\n");
    WriteText(server.instance() / "Global.ini",
              "[General]\nMaxConnections=2\n[Tls]\nPort=" + std::to_string(tls_port) +
                  "\nCertificate=" + TestCertificates::Get().File("chain.pem") +
                  "\nKey=" + TestCertificates::Get().File("site.key") + "\n");
    ASSERT_TRUE(server.Start()) << server.Stderr();
    ASSERT_TRUE(Eventually(kStartMs, [&] {
      return TlsClient(tls_port, TestCertificates::Get().File("root.pem")).Handshake();
    }));
    ASSERT_TRUE(HoldsConnections({server.port(), tls_port}, 0));

    // The older holder, then the younger. A head's age counts from its first
    // byte reaching the server; TLS connections are decrypted on threads of
    // their own, so the younger holder starts only once the older one's half
    // head is in its spool.
    const auto spooled_half_heads = [&] {
      size_t n = 0;
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(server.instance() / "Customers", error))
        if (ReadText(entry.path() / "Data.tmp") == kHalfHead) ++n;
      return n;
    };
    std::vector<std::unique_ptr<Client>> plain;
    std::vector<std::unique_ptr<TlsClient>> secure;
    for (int i = 0; i < 2; ++i) {
      if (c.holding == Holding::kTlsHead) {
        secure.push_back(std::make_unique<TlsClient>(
            tls_port, TestCertificates::Get().File("root.pem"), kAnswerMs));
        ASSERT_TRUE(secure.back()->Handshake());
        ASSERT_TRUE(secure.back()->Send(kHalfHead));
      } else {
        plain.push_back(
            std::make_unique<Client>(c.holding == Holding::kPlainHead ? server.port() : tls_port));
        if (c.holding == Holding::kPlainHead) plain.back()->Send(kHalfHead);
      }
      if (c.holding != Holding::kTlsHandshake)
        ASSERT_TRUE(Eventually(kAnswerMs, [&] { return spooled_half_heads() == size_t(i) + 1; }));
    }
    ASSERT_TRUE(HoldsConnections({server.port(), tls_port}, 2));

    Client newcomer(server.port());
    newcomer.Send(kKeepAliveGet);
    EXPECT_EQ(Body(newcomer.ReadResponse()), "hi\n");
    switch (c.holding) {
      case Holding::kPlainHead: {
        const std::string answer = plain[0]->ReadResponse();
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout") << answer;
        EXPECT_TRUE(plain[0]->ClosedWithin(kAnswerMs));
        break;
      }
      case Holding::kTlsHead: {
        const std::string answer = secure[0]->ReadResponse();
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout") << answer;
        EXPECT_TRUE(secure[0]->EndsWithCloseNotify()) << secure[0]->ending();
        break;
      }
      case Holding::kTlsHandshake:
        EXPECT_TRUE(plain[0]->ClosedWithin(kAnswerMs));
        break;
    }
    EXPECT_EQ(server.Stop(), 0);
    const std::string history = HistoryText(server.instance());
    EXPECT_EQ(Count(history, " 408 Request Timeout "),
              c.holding == Holding::kTlsHandshake ? 0u : 1u)
        << history;
  }
}

// Sixteen handler calls that each sleep until the test releases them, all
// under way at once, and static files asked for meanwhile: every static
// answer comes while no handler call has answered yet. (With the calls on
// the threads that answer static files, the static requests waited for the
// first calls to end.)
TEST_F(Crowd, SlowHandlerCallsLeaveStaticFilesAnswered) {
  constexpr int kCalls = 16;
  AddSleepHandler();
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  std::vector<std::unique_ptr<Client>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Client>(server_.port()));
    calls.back()->Send("GET /sleep?s=300 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  }
  ASSERT_TRUE(Eventually(kAnswerMs, [&] { return SleepCallsBegun() == kCalls; }))
      << SleepCallsBegun() << " calls begun";
  for (int i = 0; i < 10; ++i) {
    Client reader(server_.port());
    reader.Send(kKeepAliveGet);
    EXPECT_EQ(Body(reader.ReadResponse()), "hi\n");
  }
  // Not one call has answered meanwhile.
  for (auto& call : calls) EXPECT_EQ(call->ReadFor(1), "");
  ReleaseSleepCalls();
  for (auto& call : calls) EXPECT_EQ(Body(call->ReadResponse()), "slept");
}

// A handler call that never returns does not hold the process when it is
// asked to end: the closing sequence runs and the process exits with 0.
TEST_F(Crowd, TerminationDuringAHandlerCallThatNeverEndsEndsAtOnce) {
  AddSleepHandler();
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  Client served(server_.port());
  served.Send(kKeepAliveGet);
  ASSERT_EQ(Body(served.ReadResponse()), "hi\n");
  Client waiting(server_.port());
  waiting.Send("GET /sleep?s=100000 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually(kAnswerMs, [&] { return SleepCallsBegun() == 1; }));

  ::kill(server_.pid(), SIGTERM);
  EXPECT_EQ(server_.WaitExit(kExitMs), 0) << "the process waited for the handler call";
  EXPECT_TRUE(waiting.ClosedWithin(kAnswerMs));
  EXPECT_NE(HistoryText(server_.instance()).find(" GET /a.txt HTTP/1.1 200 OK "),
            std::string::npos);
}

// SIGINT runs the same closing sequence as SIGTERM, and a signal that
// comes again while it runs changes nothing: the log is written once, the
// heartbeat last, and the exit code is 0.
TEST_F(Crowd, InterruptAndRepeatedSignalsRunTheClosingSequence) {
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  {
    Client client(server_.port());
    client.Send(kKeepAliveGet);
    ASSERT_EQ(Body(client.ReadResponse()), "hi\n");
  }
  const fs::path beat = server_.instance() / "beat.log";
  const auto beat_before = fs::last_write_time(beat);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(server_.pid(), SIGINT);
  ::kill(server_.pid(), SIGTERM);
  ::kill(server_.pid(), SIGINT);
  EXPECT_EQ(server_.WaitExit(kExitMs), 0);
  const std::string history = HistoryText(server_.instance());
  EXPECT_EQ(Count(history, " GET /a.txt HTTP/1.1 200 OK "), 1u) << history;
  EXPECT_EQ(Count(history, "* [I] ZELMOR started successfully;"), 1u);
  EXPECT_GT(fs::last_write_time(beat), beat_before);
}

}  // namespace
}  // namespace zelmor::e2e
