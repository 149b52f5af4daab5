// HTTPS end to end: the built server with a [Tls] section, certificates of
// a throwaway CA made for the run, asked by curl (--cacert) and by an
// OpenSSL client of the tests: the same site and the same records over TLS,
// RedirectHttp, a bad setup that leaves plain HTTP serving, a certificate
// renewed while serving, hostile TLS clients, and self-restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace zelmor::e2e {
namespace {

using testing::TestCertificates;
using testing::TlsClient;

std::string Cert(std::string_view name) { return TestCertificates::Get().File(name); }

// Site layout:
//   a.txt "hello", b.txt "world", app.js (8 KiB of script), big.bin (1 MiB)
//   docs/ (no index): one.txt, two.txt
// the test handler's echo_texts at POST /echo, and the certificates in the
// instance folder under tls/.
class HttpsSite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestCertificates::Get().ok()) << "openssl program missing";
    Lay(server_);
  }

  void Lay(ServerProcess& server) {
    const fs::path site = server.site_dir();
    WriteText(site / "a.txt", "hello");
    WriteText(site / "b.txt", "world");
    std::string script;
    for (int i = 0; script.size() < 8192; ++i)
      script += "function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
    WriteText(site / "app.js", script);
    big_.assign(1 << 20, '\0');
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 131 + i / 977);
    WriteText(site / "big.bin", big_);
    WriteText(site / "docs/one.txt", "1");
    WriteText(site / "docs/two.txt", "2");
    fs::copy_file(fs::path(LibDir()) / "test_handler.so",
                  server.server_dir() / "DLL" / "test_handler.so");
    WriteText(server.instance() / "RunDll.xml",
              "<Main><Post>echo</Post><list><echo><Url>/echo</Url><Link>test_handler.so</Link>"
              "<Name>echo_texts</Name></echo></list></Main>");
    Put(server, "tls/chain.pem", "chain.pem");
    Put(server, "tls/site.key", "site.key");
  }
  // Copies test certificate `from` to `name` under the instance folder.
  static void Put(ServerProcess& server, const std::string& name, std::string_view from) {
    WriteText(server.instance() / name, ReadText(Cert(from)));
  }
  // The instance's Global.ini: [Tls] on the HTTPS port with the test pair,
  // then `more` (keys of [Tls], then any further sections).
  void Settings(ServerProcess& server, const std::string& more = "") {
    WriteText(server.instance() / "Global.ini",
              "[Tls]\nPort=" + std::to_string(tls_port_) +
                  "\nCertificate=tls/chain.pem\nKey=tls/site.key\n" + more);
  }
  // Starts the server and waits until its HTTPS port answers.
  bool Serve(ServerProcess& server) {
    if (!server.Start()) return false;
    return Eventually(kStartMs, [&] {
      TlsClient probe(tls_port_, Cert("root.pem"));
      return probe.Handshake();
    });
  }

  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_port_) + path;
  }
  // curl over HTTPS (HTTP/1.1: http2_test asks over HTTP/2) trusting the
  // test root: head and body of the last answer.
  std::string Get(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", "--http1.1", "--cacert", Cert("root.pem")});
    return Curl(server_.root(), args);
  }
  // One request on a fresh TLS connection.
  std::string Ask(const std::string& request, bool head_only = false) {
    TlsClient client(tls_port_, Cert("root.pem"));
    if (!client.Handshake() || !client.Send(request)) return "(no handshake)";
    return client.ReadResponse(head_only);
  }
  std::string Request(const std::string& path, const std::string& extra = "") const {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(tls_port_) +
           "\r\nConnection: keep-alive\r\n" + extra + "\r\n";
  }

  ServerProcess server_;
  int tls_port_ = FreePort();
  std::string big_;
};

TEST_F(HttpsSite, TheSameSiteAndTheSameRecordsOverTls) {
  Settings(server_);
  ASSERT_TRUE(Serve(server_)) << server_.Stderr();

  // GET, HEAD, a range, gzip, a listing, a POST to a handler.
  std::string answer = Get({Url("/a.txt")});
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(answer), "hello");
  EXPECT_EQ(answer.find("Content-Encoding"), std::string::npos);  // no coding, no line
  answer = Get({"-I", Url("/a.txt")});
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderValue(answer, "Content-length"), "5");
  EXPECT_EQ(Body(answer), "");
  answer = Get({"-H", "Range: bytes=1-3", Url("/a.txt")});
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(Body(answer), "ell");
  answer = Get({"--compressed", Url("/app.js")});
  EXPECT_EQ(HeaderValue(answer, "Content-Encoding"), "gzip");
  EXPECT_EQ(Body(answer), ReadText(server_.site_dir() / "app.js"));
  answer = Get({Url("/docs/")});
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(Body(answer).find("two.txt"), std::string::npos);
  answer = Get({"-F", "field=value", Url("/echo")});
  EXPECT_NE(answer.find("field|?|\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/echo"), std::string::npos);
  EXPECT_EQ(Curl(server_.root(), {"--cacert", Cert("root.pem"), Url("/big.bin")}), big_);

  // Keep-alive: two answers on one connection, one after the other.
  TlsClient client(tls_port_, Cert("root.pem"));
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send(Request("/a.txt")));
  EXPECT_EQ(Body(client.ReadResponse()), "hello");
  ASSERT_TRUE(client.Send(Request("/b.txt")));
  EXPECT_EQ(Body(client.ReadResponse()), "world");
  // Pipelining: two requests in one write, answered in order.
  ASSERT_TRUE(client.Send(Request("/b.txt") + Request("/a.txt")));
  EXPECT_EQ(Body(client.ReadResponse()), "world");
  EXPECT_EQ(Body(client.ReadResponse()), "hello");

  // Plain HTTP goes on beside it.
  Client plain(server_.port());
  plain.Send("GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(Body(plain.ReadResponse()), "hello");

  // The access log: the start lines name the HTTPS port; a request over TLS
  // names it in its Host; the keep-alive requests share one connection
  // number; the spool keeps the decrypted request.
  ASSERT_TRUE(Eventually(kAnswerMs, [&] {
    return Count(HistoryText(server_.instance()), " GET /a.txt HTTP/1.1 200 OK 127.0.0.1 ") == 1;
  }));
  const std::string history = HistoryText(server_.instance());
  EXPECT_NE(history.find("* [I] Server port: " + std::to_string(server_.port()) +
                         ";\r\n* [I] HTTPS port: " + std::to_string(tls_port_) + ";\r\n"),
            std::string::npos)
      << history.substr(0, 600);
  const std::string host = "localhost:" + std::to_string(tls_port_);
  std::smatch m;
  const std::regex line(" GET /b.txt HTTP/1.1 200 OK " + host + " (\\d+) ");
  ASSERT_TRUE(std::regex_search(history, m, line)) << history;
  const std::string ray = m[1];
  EXPECT_EQ(Count(history, " HTTP/1.1 200 OK " + host + " " + ray + " "), 4u);
  bool spooled = false;
  for (const auto& entry : fs::directory_iterator(server_.instance() / "Customers" / ray))
    if (ReadText(entry.path()).starts_with("GET /a.txt HTTP/1.1\r\nHost: " + host)) spooled = true;
  EXPECT_TRUE(spooled);
}

TEST_F(HttpsSite, RedirectHttpSendsPlainRequestsToTheHttpsPort) {
  Settings(server_, "RedirectHttp=1\n");
  ASSERT_TRUE(Serve(server_)) << server_.Stderr();
  for (const std::string method : {"GET", "POST"}) {
    Client plain(server_.port());
    plain.Send(method +
               " /docs/one.txt?x=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(server_.port()) +
               (method == "POST" ? "\r\nContent-Length: 1\r\n\r\nx" : "\r\n\r\n"));
    const std::string answer = plain.ReadResponse();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 301 Moved Permanently") << method;
    EXPECT_EQ(HeaderValue(answer, "Location"),
              "https://localhost:" + std::to_string(tls_port_) + "/docs/one.txt?x=1")
        << method;
  }
  // curl follows it there.
  const std::string followed =
      Get({"-L", "http://localhost:" + std::to_string(server_.port()) + "/a.txt"});
  EXPECT_EQ(Body(followed.substr(followed.rfind("HTTP/1.1 "))), "hello");
}

// Host control before the redirect: a Host that is no host is refused, a
// host the site does not allow is refused as it is over HTTPS, and the
// target goes on as it was sent.
TEST_F(HttpsSite, TheRedirectObeysHostControlAndKeepsTheTargetAsSent) {
  Settings(server_, "RedirectHttp=1\n");
  WriteText(server_.instance() / "HostControl.ini",
            "[Control]\nAllowControl=1\n[Allow]\nlocalhost=1\n");
  ASSERT_TRUE(Serve(server_)) << server_.Stderr();
  const std::string https = "https://localhost:" + std::to_string(tls_port_);
  const struct {
    std::string host, target;
    std::string status, location;
  } cases[] = {
      {"localhost", "/docs/one.txt", "301 Moved Permanently", https + "/docs/one.txt"},
      {"localhost", "/docs/a%3Fb?c=%3F", "301 Moved Permanently", https + "/docs/a%3Fb?c=%3F"},
      {"localhost", "/%7e/%zz", "301 Moved Permanently", https + "/%7e/%25zz"},
      {"evil.example", "/x", "403 Forbidden", ""},
      {"evil.example/", "/x", "400 Bad Request", ""},
      {"localhost/", "/x", "400 Bad Request", ""},
      {"user@localhost", "/x", "400 Bad Request", ""},
      {"local host", "/x", "400 Bad Request", ""},
      {"localhost:80:1", "/x", "400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    Client plain(server_.port());
    plain.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    const std::string answer = plain.ReadResponse();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 " + c.status) << c.host << " " << c.target;
    EXPECT_EQ(HeaderValue(answer, "Location"), c.location) << c.host << " " << c.target;
  }
  // Over HTTPS the same host rules hold.
  EXPECT_EQ(StatusLine(Ask("GET /a.txt HTTP/1.1\r\nHost: evil.example\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(StatusLine(Ask("GET /a.txt HTTP/1.1\r\nHost: evil.example/\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpsSite, ABadSetupLeavesHttpsOffAndPlainHttpServing) {
  const struct {
    const char* name;
    std::string certificate, key;
    std::string error;
  } cases[] = {
      {"a key of another certificate", "tls/chain.pem", "tls/other.key",
       "does not belong to the certificate"},
      {"no certificate file", "tls/none.pem", "tls/site.key", "is missing"},
  };
  for (const auto& c : cases) {
    ServerProcess server;
    Lay(server);
    Put(server, "tls/other.key", "other.key");
    WriteText(server.instance() / "Global.ini", "[Tls]\nPort=" + std::to_string(tls_port_) +
                                                    "\nCertificate=" + c.certificate +
                                                    "\nKey=" + c.key + "\nRedirectHttp=1\n");
    ASSERT_TRUE(server.Start()) << c.name;
    // Plain HTTP serves, without a redirect to the HTTPS that is not there.
    Client plain(server.port());
    plain.Send("GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(StatusLine(plain.ReadResponse()), "HTTP/1.1 200 OK") << c.name;
    TlsClient tls(tls_port_, Cert("root.pem"), 2000);
    EXPECT_FALSE(tls.connected()) << c.name;
    ASSERT_TRUE(Eventually(kAnswerMs, [&] {
      return HistoryText(server.instance()).find("HTTPS is off") != std::string::npos;
    }));
    const std::string history = HistoryText(server.instance());
    EXPECT_EQ(history.find("* [I] HTTPS port:"), std::string::npos) << c.name;
    EXPECT_NE(history.find(c.error), std::string::npos) << c.name << ": " << history.substr(0, 800);
    EXPECT_NE(server.Stderr().find("HTTPS is off: "), std::string::npos) << c.name;
    EXPECT_NE(server.Stderr().find(c.error), std::string::npos) << c.name;
  }
}

TEST_F(HttpsSite, ARenewedCertificateServesNewConnectionsWithoutARestart) {
  Settings(server_);
  ASSERT_TRUE(Serve(server_)) << server_.Stderr();
  TlsClient before(tls_port_, Cert("root.pem"));
  ASSERT_TRUE(before.Handshake());
  EXPECT_EQ(before.ServerSerial(), 10);

  Put(server_, "tls/chain.pem", "renewed-chain.pem");
  Put(server_, "tls/site.key", "renewed.key");
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    TlsClient client(tls_port_, Cert("root.pem"));
    return client.Handshake() && client.ServerSerial() == 11;
  }));
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    return HistoryText(server_.instance()).find("* [I] HTTPS certificate renewed: CN=localhost") !=
           std::string::npos;
  }));
  // A connection made before goes on with its own session.
  ASSERT_TRUE(before.Send(Request("/a.txt")));
  EXPECT_EQ(Body(before.ReadResponse()), "hello");

  // A broken pair is logged and the one in use stays.
  Put(server_, "tls/chain.pem", "chain.pem");
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    return HistoryText(server_.instance()).find("* [I] HTTPS certificate not renewed") !=
           std::string::npos;
  }));
  TlsClient after(tls_port_, Cert("root.pem"));
  ASSERT_TRUE(after.Handshake());
  EXPECT_EQ(after.ServerSerial(), 11);
}

// A renewal gone wrong, then a self-restart: the successor serves HTTPS
// with the last pair that loaded (on the listening socket it took over)
// and says why; once the files are mended it takes the new pair.
TEST_F(HttpsSite, ABrokenRenewalAndASelfRestartKeepHttpsWithTheLastGoodPair) {
  SuccessorGuard guard(server_);
  Settings(server_);
  constexpr int kRestartAfter = 10;
  WriteText(server_.instance() / "Restart.ini",
            "[General]\nRestart=1\nHandoverGraceSeconds=5\n[Condition]\nFreeTime=60\n"
            "RequestSize=0\nRequestCount=0\nForceWaitTime=0\nForceRequestSize=0\n"
            "ForceRequestCount=" +
                std::to_string(kRestartAfter) + "\n");
  ASSERT_TRUE(Serve(server_)) << server_.Stderr();
  WriteText(server_.instance() / "Restart.ini", "[General]\nRestart=0\n");  // for the successor
  Put(server_, "tls/chain.pem", "renewed-chain.pem");  // the key stays the old one
  ASSERT_TRUE(Eventually(kAnswerMs, [&] {
    return HistoryText(server_.instance()).find("* [I] HTTPS certificate not renewed") !=
           std::string::npos;
  }));

  // Past its threshold the site restarts; the first process ends.
  for (int i = 0; i < kRestartAfter; ++i) {
    Client plain(server_.port());
    plain.Send("GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    plain.ReadResponse();
  }
  ASSERT_EQ(server_.WaitExit(kStartMs), 0) << server_.Stderr();
  TlsClient after_restart(tls_port_, Cert("root.pem"));
  ASSERT_TRUE(after_restart.Handshake());
  EXPECT_EQ(after_restart.ServerSerial(), 10);
  ASSERT_TRUE(after_restart.Send(Request("/a.txt")));
  EXPECT_EQ(Body(after_restart.ReadResponse()), "hello");
  ASSERT_TRUE(Eventually(kAnswerMs, [&] {
    return HistoryText(server_.instance())
               .find(
                   "* [I] HTTPS certificate not loaded, the last good one is in use "
                   "(CN=localhost, valid until ") != std::string::npos;
  }));
  EXPECT_EQ(ModeOf(server_.instance() / "TlsLastGoodPair.pem"), 0600u);

  Put(server_, "tls/site.key", "renewed.key");
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    TlsClient client(tls_port_, Cert("root.pem"));
    return client.Handshake() && client.ServerSerial() == 11;
  }));
}

// HTTPS off at start, the files not loading and no pair before: once they
// are mended, HTTPS comes on without a restart.
TEST_F(HttpsSite, MendedFilesTurnHttpsOnWithoutARestart) {
  Put(server_, "tls/other.key", "other.key");
  Settings(server_);
  WriteText(server_.instance() / "Global.ini",
            "[Tls]\nPort=" + std::to_string(tls_port_) +
                "\nCertificate=tls/chain.pem\nKey=tls/other.key\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  ASSERT_TRUE(Eventually(kAnswerMs, [&] {
    return HistoryText(server_.instance()).find("* [I] HTTPS is off: ") != std::string::npos;
  }));
  EXPECT_FALSE(TlsClient(tls_port_, Cert("root.pem"), 2000).connected());

  Put(server_, "tls/other.key", "site.key");
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    TlsClient client(tls_port_, Cert("root.pem"));
    return client.Handshake() && client.ServerSerial() == 10;
  }));
  EXPECT_EQ(Body(Ask(Request("/a.txt"))), "hello");
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    const std::string history = HistoryText(server_.instance());
    return history.find("* [I] HTTPS certificate loaded: CN=localhost") != std::string::npos &&
           history.find("* [I] HTTPS port: " + std::to_string(tls_port_) + ";") !=
               std::string::npos;
  }));
}

TEST_F(HttpsSite, HostileTlsClientsLoseOnlyTheirOwnConnection) {
  // Heads (and handshakes) must be whole within a second.
  Settings(server_, "[General]\nClientHeaderTimeout=1\n");
  ASSERT_TRUE(Serve(server_)) << server_.Stderr();

  // Garbage, and a plain request, instead of a handshake.
  for (const char* bytes : {"\x16\x03\x01\xff\xff garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    TlsClient hostile(tls_port_, Cert("root.pem"));
    ASSERT_TRUE(hostile.SendRaw(bytes));
    EXPECT_TRUE(hostile.SocketEnds()) << bytes;
  }

  // Stalled handshakes: one that sends the start of a record and never
  // finishes it, one that never says a word. The handshake deadline closes
  // both.
  TlsClient stalled1(tls_port_, Cert("root.pem"));
  TlsClient stalled2(tls_port_, Cert("root.pem"));
  ASSERT_TRUE(stalled1.SendRaw("\x16\x03\x01"));
  ASSERT_TRUE(stalled2.connected());
  EXPECT_TRUE(stalled1.SocketEnds());
  EXPECT_TRUE(stalled2.SocketEnds());

  // The server serves TLS and plain HTTP as before.
  EXPECT_EQ(Body(Ask(Request("/a.txt"))), "hello");
  Client plain(server_.port());
  plain.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(plain.ReadResponse(kAnswerMs)), "hello");
}

// Connections of both ports share MaxConnections. Two TLS clients in the
// middle of their requests hold both places, so a plain newcomer waits in
// the backlog; once one of them is answered and idle, the newcomer closes
// it (the least recently used idle connection, with close_notify) and is
// served. Were TLS connections not counted, nobody would be closed.
TEST_F(HttpsSite, TlsConnectionsCountTowardMaxConnections) {
  Settings(server_, "[General]\nMaxConnections=2\n");
  ASSERT_TRUE(Serve(server_)) << server_.Stderr();
  const std::string post =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"
      "Expect: 100-continue\r\n\r\n";
  std::unique_ptr<TlsClient> holders[2];
  for (auto& holder : holders) {
    // Serve()'s probe may still hold a place: it is idle, and goes first.
    holder = std::make_unique<TlsClient>(tls_port_, Cert("root.pem"));
    ASSERT_TRUE(holder->Handshake());
    ASSERT_TRUE(holder->Send(post));
    // Its head is taken: it waits for its body, and is not idle.
    ASSERT_EQ(StatusLine(holder->ReadResponse()), "HTTP/1.1 100 Continue");
  }
  Client newcomer(server_.port());
  ASSERT_TRUE(newcomer.connected());  // queued by the system, not refused
  newcomer.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");

  // The first holder's request ends; it stays open, idle, until the
  // newcomer takes its place.
  ASSERT_TRUE(holders[0]->Send("a=1&b=2"));
  EXPECT_EQ(StatusLine(holders[0]->ReadResponse()), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(newcomer.ReadResponse(kAnswerMs)), "hello");
  EXPECT_TRUE(holders[0]->EndsWithCloseNotify()) << holders[0]->ending();
  // The other holder goes on.
  ASSERT_TRUE(holders[1]->Send("a=1&b=2"));
  EXPECT_EQ(StatusLine(holders[1]->ReadResponse()), "HTTP/1.1 200 OK");
}

// A keep-alive TLS client that asks for /a.txt until stopped, opening a
// new connection whenever the server closed the one it had; a request that
// got no answer on a connection the server closed meanwhile is asked
// again on the next (as browsers do). Anything else is a failure.
struct TlsOutcome {
  int answered = 0;
  int connections = 0;
  int unclean_closes = 0;  // a connection the server ended without close_notify
  std::vector<std::string> failures;
  void Add(const TlsOutcome& other) {
    answered += other.answered;
    connections += other.connections;
    unclean_closes += other.unclean_closes;
    failures.insert(failures.end(), other.failures.begin(), other.failures.end());
  }
};

TlsOutcome TlsKeepAliveClient(int port, const std::atomic<bool>& stop, std::atomic<int>& answered) {
  TlsOutcome outcome;
  const std::string request =
      "GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n";
  while (!stop) {
    TlsClient client(port, Cert("root.pem"));
    ++outcome.connections;
    if (!client.Handshake()) {
      outcome.failures.push_back("handshake");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int on_this = 0; !stop; ++on_this) {
      if (!client.Send(request)) break;  // closed meanwhile: a new connection
      const std::string answer = client.ReadResponse();
      if (answer.empty()) {
        if (client.ending() != "close_notify") ++outcome.unclean_closes;
        break;
      }
      if (StatusLine(answer) != "HTTP/1.1 200 OK" || Body(answer) != "hello") {
        outcome.failures.push_back(StatusLine(answer));
        break;
      }
      ++outcome.answered;
      ++answered;
    }
  }
  return outcome;
}

TEST_F(HttpsSite, SelfRestartsUnderTlsLoadLoseNothingAndCloseIdleConnectionsCleanly) {
  SuccessorGuard guard(server_);
  Settings(server_);
  // A hard threshold of 150 requests with no grace: every instance restarts
  // shortly after it started.
  WriteText(server_.instance() / "Restart.ini",
            "[General]\nRestart=1\n[Condition]\nFreeTime=60\nRequestSize=0\nRequestCount=0\n"
            "ForceWaitTime=0\nForceRequestSize=0\nForceRequestCount=150\n");
  ASSERT_TRUE(Serve(server_)) << server_.Stderr();

  // Idle connections that asked once; each is closed with close_notify
  // when its instance lets go.
  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<TlsClient>(tls_port_, Cert("root.pem")));
    ASSERT_TRUE(idle.back()->Handshake());
    ASSERT_TRUE(idle.back()->Send(Request("/a.txt")));
    ASSERT_EQ(Body(idle.back()->ReadResponse()), "hello");
  }

  constexpr size_t kRestarts = 2;
  ClientThreads<TlsOutcome> load(
      4, [port = tls_port_](const std::atomic<bool>& stop, std::atomic<int>& answered) {
        return TlsKeepAliveClient(port, stop, answered);
      });
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    return Count(HistoryText(server_.instance()), "* [I] ZELMOR is restarting;\r\n") >= kRestarts;
  }));
  WriteText(server_.instance() / "Restart.ini", "[General]\nRestart=0\n");
  const int answered_before = load.answered();
  Eventually(kAnswerMs, [&] { return load.answered() >= answered_before + 50; });
  const TlsOutcome outcome = load.Stop();

  EXPECT_TRUE(outcome.failures.empty())
      << outcome.failures.size() << " failed, the first: " << outcome.failures.front();
  EXPECT_GT(outcome.answered, 0);
  for (auto& client : idle) EXPECT_TRUE(client->EndsWithCloseNotify()) << client->ending();
  // Every successor listens for HTTPS as well.
  EXPECT_TRUE(Eventually(kAnswerMs, [&] {
    return Count(HistoryText(server_.instance()),
                 "* [I] HTTPS port: " + std::to_string(tls_port_)) >= kRestarts + 1;
  }));
}

}  // namespace
}  // namespace zelmor::e2e
