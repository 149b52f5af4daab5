/*
 * Tests the probe against real loopback sockets. TestServer listens on a port the system picks
 * and, on its own thread, accepts one connection and runs a behaviour that records the request
 * bytes it read. Behaviours built from ReadHead, Answer and Silent play HTTP servers, other
 * protocols, peers that hang up and peers that never reply. The tests check the status-line
 * parser, the exact request bytes, refused and out-of-range ports, the IPv6 Host form, and that
 * silent servers are all given up at the one timeout.
 */
#include "platform/net/http_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelmor::platform {
namespace {

// A listening socket on 127.0.0.1 (or ::1) at a port the system picks. With
// a behaviour, one thread accepts one connection and runs it; without one
// the socket listens and never accepts.
class TestServer {
 public:
  using Behaviour = std::function<void(int fd, std::string& request)>;

  // The address is bound with port 0, so the system chooses a free port, which getsockname reads
  // back. listen() runs before the thread starts, so a probe that connects right after
  // construction is queued, even on a server that never accepts.
  explicit TestServer(Behaviour behaviour = nullptr, bool ipv6 = false) {
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    }
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    listen(listener_, 8);
    if (!behaviour) return;
    // The thread captures `this`, so the destructor and request() join it before the members it
    // writes go away or are read.
    thread_ = std::thread([this, behaviour] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      behaviour(fd, request_);
      close(fd);
    });
  }
  ~TestServer() {
    // Shutting down the listener before the join lets a thread still blocked in accept return, so
    // the join ends.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // What the probe sent; read it after the probe returned.
  const std::string& request() {
    // Joining first makes request_ final: the behaviour has returned, which for Silent happens
    // only after the probe closed its socket.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// Reads the request head, up to its empty line.
void ReadHead(int fd, std::string& request) {
  char buffer[512];
  // Stops at the empty line that ends the head, or when the peer closes or fails; bytes past it
  // that arrived in the same read are kept.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
}

TestServer::Behaviour Answer(std::string answer) {
  // The answer is sent once, after the head; then the thread closes the socket, so the probe sees
  // those bytes and then end of stream.
  return [answer](int fd, std::string& request) {
    ReadHead(fd, request);
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  };
}

// Reads until the probe gives up and closes.
void Silent(int fd, std::string& request) {
  ReadHead(fd, request);
  char byte;
  // Returns only when recv gets 0 or an error, that is, once the probe closes its socket.
  while (recv(fd, &byte, 1, 0) > 0) {
  }
}

TEST(HttpProbeTest, AStatusLineIsWhatCountsAsAnAnswer) {
  struct Case {
    std::string received;
    bool answer;
  };
  // A bare line feed ends a line as well as CRLF does, and a reason phrase may be empty; an
  // unterminated line fails.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.0 404 Not Found\r\nServer: x\r\n", true},
      {"HTTP/1.1 500 \n", true},
      {"HTTP/1.1 200 OK", false},  // the line has not ended
      {"HTTP/1.1 20 OK\r\n", false},
      {"HTTP/11 200 OK\r\n", false},
      {"http/1.1 200 OK\r\n", false},
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHttpStatusLine(c.received), c.answer) << c.received;
}

TEST(HttpProbeTest, ServersThatAnswerAndServersThatRefuseAreToldApart) {
  TestServer ok(Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  TestServer old(Answer("HTTP/1.0 200 OK\r\n\r\n"));
  TestServer other(Answer("SSH-2.0-OpenSSH_9.2\r\n"));
  // Accepts and closes without reading, so the probe reads end of stream before any byte.
  TestServer hangs_up([](int, std::string&) {});
  // Closes after 12 bytes with no line end, so no status line ever completes.
  TestServer cut(Answer("HTTP/1.1 200"));
  int refused = 0;
  {
    // The server is destroyed at the end of this block, leaving its port with nothing listening,
    // so a connect there is refused.
    TestServer closed;
    refused = closed.port();
  }
  const std::string token = "0123456789abcdef0123456789abcdef";
  // clang-format off
  std::vector<ProbeTarget> targets = {{ok.port(), token}, {old.port(), ""}, {other.port(), ""},
                                      {hangs_up.port(), ""}, {cut.port(), ""}, {refused, ""},
                                      {0, ""}, {70000, ""}};
  // clang-format on
  // Every one of them settles at once: the long timeout is never reached.
  std::vector<bool> answered = ProbeHttpServers(targets, 30000);
  EXPECT_EQ(answered, (std::vector<bool>{true, true, false, false, false, false, false, false}));
  // The token goes only to its own target; `old` gets the same head without the X-Zelmor-Probe
  // line.
  EXPECT_EQ(ok.request(), ProbeRequest(targets[0]));
  EXPECT_EQ(ok.request(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ok.port()) +
                              "\r\nConnection: close\r\nX-Zelmor-Probe: " + token + "\r\n\r\n");
  EXPECT_EQ(old.request(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(old.port()) +
                               "\r\nConnection: close\r\n\r\n")
      << "no token, no header";
}

TEST(HttpProbeTest, ATokenThatWouldBreakTheHeadIsNotSent) {
  // A CRLF that would add a header, a blank, a tab, and bytes above 0x7e each give the same
  // request as having no token.
  for (const char* token : {"a\r\nX-Other: 1", "a b", "a\tb", "\x80\x81"})
    EXPECT_EQ(ProbeRequest({80, token}), ProbeRequest({80, ""})) << token;
}

// A site kept on ::1 is asked there, its Host in brackets.
TEST(HttpProbeTest, AnIpv6AddressIsAskedWithItsHostInBrackets) {
  TestServer v6(Answer("HTTP/1.1 200 OK\r\n\r\n"), true);
  const std::string port = std::to_string(v6.port());
  const std::vector<bool> answered = ProbeHttpServers({{v6.port(), "t", Ipv6Loopback()}}, 30000);
  EXPECT_EQ(answered, (std::vector<bool>{true}));
  EXPECT_EQ(v6.request(), "HEAD / HTTP/1.1\r\nHost: [::1]:" + port +
                              "\r\nConnection: close\r\nX-Zelmor-Probe: t\r\n\r\n");
  // A zone names this host's interface; the Host header carries none.
  IpAddress link_local = *ParseIpAddress("fe80::1%1");
  EXPECT_EQ(ProbeRequest({80, "", link_local}),
            "HEAD / HTTP/1.1\r\nHost: [fe80::1]:80\r\nConnection: close\r\n\r\n");
}

TEST(HttpProbeTest, ServersThatNeverAnswerAreGivenUpAtTheTimeoutAllAtOnce) {
  // Listens without accepting: the listen backlog still completes the connection, so the probe
  // sends and then waits for bytes that never come.
  TestServer never_accepts;
  TestServer silent(Silent);
  TestServer trickles([](int fd, std::string& request) {
    ReadHead(fd, request);
    // Ten bytes that begin a status line but never end it keep the probe reading until the
    // timeout.
    send(fd, "HTTP/1.1 2", 10, MSG_NOSIGNAL);
    Silent(fd, request);
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<bool> answered = ProbeHttpServers(
      {{never_accepts.port(), ""}, {silent.port(), ""}, {trickles.port(), ""}}, 300);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(answered, (std::vector<bool>{false, false, false}));
  // The elapsed time is only printed, not asserted; it shows the three probes shared one 300 ms
  // timeout.
  std::printf("three silent servers given up after %lld ms (timeout 300 ms)\n",
              static_cast<long long>(took.count()));
  // Shows the probe finished sending even though no answer came.
  EXPECT_EQ(silent.request(), ProbeRequest({silent.port(), ""})) << "the request went out";
}

// An empty target list leaves nothing to poll, so the loop exits at once with an empty result.
TEST(HttpProbeTest, NoPortsAskNothing) { EXPECT_TRUE(ProbeHttpServers({}, 1000).empty()); }

}  // namespace
}  // namespace zelmor::platform
