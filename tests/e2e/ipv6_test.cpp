// IPv6 end to end, over ::1: the same site and the same records as over
// IPv4 (GET, HTTPS, a POST to a handler, the spool's IP.txt, the access log
// line, redirects with a bracketed host), on the one socket that takes both
// families by default; Address with one and with two addresses, HTTPS on
// the same ones, and an address held by another program.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/harness.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace zelmor::e2e {
namespace {

using testing::TestCertificates;
using testing::TlsClient;

std::string Cert(std::string_view name) { return TestCertificates::Get().File(name); }

// Site layout: a.txt "hello", docs/one.txt; the test handler's echo_texts
// at POST /echo; the test pair in the instance folder under tls/.
class Ipv6Site : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestCertificates::Get().ok()) << "openssl program missing";
    WriteText(server_.site_dir() / "a.txt", "hello");
    WriteText(server_.site_dir() / "docs/one.txt", "1");
    fs::copy_file(fs::path(LibDir()) / "test_handler.so",
                  server_.server_dir() / "DLL" / "test_handler.so");
    WriteText(server_.instance() / "RunDll.xml",
              "<Main><Post>echo</Post><list><echo><Url>/echo</Url><Link>test_handler.so</Link>"
              "<Name>echo_texts</Name></echo></list></Main>");
    WriteText(server_.instance() / "tls/chain.pem", ReadText(Cert("chain.pem")));
    WriteText(server_.instance() / "tls/site.key", ReadText(Cert("site.key")));
  }
  // The instance's Global.ini: Address, HTTPS with the test pair, `more`
  // keys of [Tls].
  void Settings(const std::string& address, const std::string& more = "") {
    WriteText(server_.instance() / "Global.ini",
              "[General]\nAddress=" + address + "\n[Tls]\nPort=" + std::to_string(tls_port_) +
                  "\nCertificate=tls/chain.pem\nKey=tls/site.key\n" + more);
  }
  // Starts the server, connecting to `at`, and waits until HTTPS answers
  // there too.
  bool Serve(const char* at = "127.0.0.1") {
    server_.set_connect_address(at);
    if (!server_.Start()) return false;
    return Eventually(kStartMs, [&] {
      TlsClient probe(tls_port_, Cert("root.pem"), 10000, at);
      return probe.Handshake();
    });
  }
  // One request on a new plain connection to `to`.
  std::string Ask(const char* to, const std::string& request) {
    Client client(server_.port(), nullptr, to);
    if (!client.Send(request)) return "(not connected)";
    return client.ReadResponse();
  }
  std::string Get(const std::string& path, const std::string& host) const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }
  std::string V6Host() const { return "[::1]:" + std::to_string(server_.port()); }
  std::string StartLines() {
    std::string history;
    Eventually(kAnswerMs, [&] {
      history = HistoryText(server_.instance());
      return history.find("* [I] Listening on: ") != std::string::npos;
    });
    return history;
  }

  ServerProcess server_;
  int tls_port_ = FreePort();
};

TEST_F(Ipv6Site, TheSameSiteAndTheSameRecordsOverIpv6) {
  Settings("");
  ASSERT_TRUE(Serve("::1")) << server_.Stderr();
  const std::string port = std::to_string(server_.port());

  // A GET on a kept connection; the spool and the access log name the
  // client as [::1]:<port>.
  Client client(server_.port(), nullptr, "::1");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("GET /a.txt HTTP/1.1\r\nHost: " + V6Host() +
                          "\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "hello");
  const std::string me = client.LocalAddress();
  ASSERT_EQ(me.rfind("[::1]:", 0), 0u) << me;

  // The same socket takes IPv4: its client is plain 127.0.0.1.
  Client v4(server_.port());
  ASSERT_TRUE(v4.Send("GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(Body(v4.ReadResponse()), "hello");

  // A POST to a handler, by curl over [::1].
  const std::string echoed = Curl(server_.root(), {"-s", "-g", "-F", "field=value",
                                                   "http://[::1]:" + port + "/echo"});
  EXPECT_NE(echoed.find("field|?|\n"), std::string::npos) << echoed;

  // HTTPS on the same address.
  TlsClient tls(tls_port_, Cert("root.pem"), 10000, "::1");
  ASSERT_TRUE(tls.Handshake());
  ASSERT_TRUE(tls.Send("GET /a.txt HTTP/1.1\r\nHost: [::1]:" + std::to_string(tls_port_) +
                       "\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(Body(tls.ReadResponse()), "hello");

  // The 301 to a folder's slash keeps the bracketed host.
  const std::string folder = Ask("::1", Get("/docs", V6Host()));
  EXPECT_EQ(StatusLine(folder), "HTTP/1.1 301 Moved Permanently") << folder;
  EXPECT_EQ(HeaderValue(folder, "Location"), "//" + V6Host() + "/docs/");

  // The start lines, and the access log line with the IP field in its place.
  std::string history;
  ASSERT_TRUE(Eventually(kAnswerMs, [&] {
    history = HistoryText(server_.instance());
    return history.find(" - " + me + " GET /a.txt ") != std::string::npos &&
           history.find(" GET /a.txt HTTP/1.1 200 OK 127.0.0.1 ") != std::string::npos;
  })) << history;
  EXPECT_NE(history.find("* [I] Listening on: [::]:" + port + " (IPv4 and IPv6), [::]:" +
                         std::to_string(tls_port_) + " (IPv4 and IPv6);\r\n"),
            std::string::npos)
      << history.substr(0, 1200);
  std::smatch m;
  const std::regex line("\\* \\d\\d:\\d\\d:\\d\\d - " + std::regex_replace(me, std::regex("[\\[\\]]"), "\\$&") +
                        " GET /a\\.txt HTTP/1\\.1 200 OK \\[::1\\]:" + port +
                        " (\\d+) \\[\\d+ms \\d+ms\\] \\[\\d+B \\d+B\\];\r\n");
  ASSERT_TRUE(std::regex_search(history, m, line)) << history;
  EXPECT_EQ(ReadText(server_.instance() / "Customers" / m[1].str() / "IP.txt"), me);
  EXPECT_EQ(history.find("::ffff:"), std::string::npos) << history;
}

TEST_F(Ipv6Site, TheHttpsRedirectKeepsABracketedHost) {
  Settings("::1", "RedirectHttp=1\n");
  ASSERT_TRUE(Serve("::1")) << server_.Stderr();
  const std::string answer = Ask("::1", Get("/a.txt?x=1", V6Host()));
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 301 Moved Permanently") << answer;
  EXPECT_EQ(HeaderValue(answer, "Location"),
            "https://[::1]:" + std::to_string(tls_port_) + "/a.txt?x=1");
  // Allowed by its own key in HostControl.ini, brackets and port included.
  WriteText(server_.instance() / "HostControl.ini",
            "[Control]\nAllowControl=1\n[Allow]\n" + V6Host() + "=1\n");
  EXPECT_EQ(StatusLine(Ask("::1", Get("/a.txt", V6Host()))), "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(StatusLine(Ask("::1", Get("/a.txt", "[::1]:1"))), "HTTP/1.1 403 Forbidden");
}

// One address: only there, plain and HTTPS; two: on both, each named in
// the start lines.
TEST_F(Ipv6Site, AddressKeepsTheSiteOnTheAddressesItNames) {
  struct Case {
    const char* address;
    std::vector<const char*> served, refused;
    std::string listening;  // the start line's list, %p the port, %t the HTTPS port
  };
  const Case cases[] = {
      {"[::1]", {"::1"}, {"127.0.0.1"}, "[::1]:%p, [::1]:%t"},
      {"127.0.0.1", {"127.0.0.1"}, {"::1"}, "127.0.0.1:%p, 127.0.0.1:%t"},
      {" 127.0.0.1 , ::1", {"127.0.0.1", "::1"}, {},
       "127.0.0.1:%p, [::1]:%p, 127.0.0.1:%t, [::1]:%t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    tls_port_ = FreePort();
    Settings(c.address);
    ASSERT_TRUE(Serve(c.served.front())) << server_.Stderr();
    for (const char* at : c.served) {
      EXPECT_EQ(Body(Ask(at, Get("/a.txt", "x"))), "hello") << at;
      TlsClient tls(tls_port_, Cert("root.pem"), 10000, at);
      EXPECT_TRUE(tls.Handshake()) << at;
    }
    for (const char* at : c.refused) {
      EXPECT_FALSE(Client(server_.port(), nullptr, at).connected()) << at;
      EXPECT_FALSE(TlsClient(tls_port_, Cert("root.pem"), 10000, at).connected()) << at;
    }
    const std::string history = StartLines();
    const std::string port = std::to_string(server_.port());
    const std::string listening = std::regex_replace(
        std::regex_replace(c.listening, std::regex("%p"), port), std::regex("%t"),
        std::to_string(tls_port_));
    EXPECT_NE(history.find("* [I] Listening on: " + listening + ";\r\n"), std::string::npos)
        << history.substr(0, 1200);
    EXPECT_EQ(server_.Stop(), 0);
    fs::remove_all(server_.instance() / "History");
  }
}

// On a host without IPv6 (told so here by ZELMOR_NO_IPV6=1), every address
// is every IPv4 address, HTTPS too, and one line of the log says why.
TEST_F(Ipv6Site, WithoutIpv6EveryAddressIsEveryIpv4AddressSaidOnce) {
  Settings("");
  server_.set_environment({"ZELMOR_NO_IPV6=1"});
  ASSERT_TRUE(Serve()) << server_.Stderr();
  EXPECT_EQ(Body(Ask("127.0.0.1", Get("/a.txt", "x"))), "hello");
  EXPECT_FALSE(Client(server_.port(), nullptr, "::1").connected());
  const std::string history = StartLines();
  const std::string port = std::to_string(server_.port());
  EXPECT_NE(history.find("* [I] Listening on: 0.0.0.0:" + port + ", 0.0.0.0:" +
                         std::to_string(tls_port_) +
                         ";\r\n"),
            std::string::npos)
      << history.substr(0, 1200);
  EXPECT_EQ(Count(history, "* [I] No IPv6 on this host (ZELMOR_NO_IPV6=1): listening on every "
                           "IPv4 address;\r\n"),
            1u)
      << history.substr(0, 1200);
}

// An address of the list held by another program: the site waits for it
// (beating) and serves on every address of the list once it is free.
TEST_F(Ipv6Site, AnAddressHeldByAnotherProgramIsWaitedFor) {
  const int port = FreePort();
  PortHolder holder(port, "::1");
  ASSERT_TRUE(holder.holding());
  Settings("127.0.0.1, ::1");
  server_.set_connect_address("::1");
  ASSERT_TRUE(server_.Start(std::vector<std::string>{std::to_string(port),
                                                     server_.site_dir().string(),
                                                     server_.server_dir().string(), "0"},
                            port));
  ASSERT_TRUE(Eventually(kStartMs, [&] { return fs::exists(server_.instance() / "beat.log"); }));
  EXPECT_FALSE(Client(port).connected()) << "all addresses or none";
  holder.Release();
  ASSERT_TRUE(Eventually(kStartMs, [&] { return Client(port, nullptr, "::1").connected(); }));
  Client v4(port);
  ASSERT_TRUE(v4.Send(Get("/a.txt", "x")));
  EXPECT_EQ(Body(v4.ReadResponse()), "hello");
  Client v6(port, nullptr, "::1");
  ASSERT_TRUE(v6.Send(Get("/a.txt", "x")));
  EXPECT_EQ(Body(v6.ReadResponse()), "hello");
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace zelmor::e2e
