// A client of a server on this machine, for tests: a connection to
// 127.0.0.1 (or ::1) with bounded waits that talks raw HTTP, and the pieces
// of a response. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace zelmor::testing {

// How long a test waits for an answer it expects. Generous: it only bounds
// a failing run, and a sanitizer build on a loaded machine is many times
// slower than a plain one on an idle machine.
inline constexpr int kAnswerMs = 30000;

// A GET of /a.txt that keeps its connection.
inline constexpr std::string_view kKeepAliveGet =
    "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";

// A free port on 127.0.0.1 (bound once, then released), never one this
// process was given before: the system may hand a released port out again
// at once, and a test that asks for two ports must get two.
inline int FreePort() {
  static std::mutex lock;
  static std::set<int> given;
  std::lock_guard<std::mutex> hold(lock);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const int port = ntohs(addr.sin_port);
    if (port != 0 && given.insert(port).second) return port;
  }
}

// A connected socket to `to` (a loopback address of either family) at
// `port`, bound first to the loopback address `from` when given; -1 when
// it cannot connect.
inline int ConnectLoopback(int port, const char* to = "127.0.0.1", const char* from = nullptr) {
  const int family = std::string_view(to).find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
  auto address = [family](const char* text, int at) {
    sockaddr_storage storage{};
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(at));
      ::inet_pton(AF_INET6, text, &v6->sin6_addr);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(at));
      ::inet_pton(AF_INET, text, &v4->sin_addr);
    }
    return storage;
  };
  const socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    const sockaddr_storage local = address(from, 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), size);
  }
  const sockaddr_storage remote = address(to, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The address and port of this end of socket `fd`, as the server writes
// its client: "127.0.0.1:5000", "[::1]:5000".
inline std::string LocalEndpoint(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

// A client connection to 127.0.0.1 (or `to`, ::1 say) with bounded waits;
// from the loopback address `from` when given (another one stands for
// another machine).
class Client {
 public:
  explicit Client(int port, const char* from = nullptr, const char* to = "127.0.0.1")
      : fd_(ConnectLoopback(port, to, from)) {
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // "127.0.0.1:<port>" or "[::1]:<port>" of this end, as the server reports
  // the client.
  std::string LocalAddress() const { return LocalEndpoint(fd_); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Ends the connection with a reset (RST) instead of an orderly close.
  void Reset() {
    if (fd_ < 0) return;
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

  // Reads what arrives within `ms`; stops early when the peer closes.
  std::string ReadFor(int ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads one whole response (head plus Content-length bytes unless
  // `head_only`), waiting at most `ms`.
  std::string ReadResponse(int ms = kAnswerMs, bool head_only = false) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (std::string response; TakeResponse(pending_, head_only, response)) return response;
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0 || closed_) return std::string();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return std::string();
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // True when the peer closes the connection within `ms`.
  bool ClosedWithin(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed_) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        closed_ = true;
      else
        pending_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Takes one whole response (head plus Content-length bytes unless
  // `head_only`) from the front of `received`; false while it is not whole.
  static bool TakeResponse(std::string& received, bool head_only, std::string& response) {
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t need = end + 4;
    if (!head_only) need += ContentLength(received.substr(0, end + 2));
    if (received.size() < need) return false;
    response = received.substr(0, need);
    received.erase(0, need);
    return true;
  }

  static size_t ContentLength(const std::string& head) {
    size_t at = head.find("\r\nContent-length: ");
    if (at == std::string::npos) return 0;
    return std::strtoull(head.c_str() + at + 18, nullptr, 10);
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

inline std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The status line of a response, without its line end.
inline std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

inline std::string HeaderValue(const std::string& response, const std::string& name) {
  size_t end = response.find("\r\n\r\n");
  std::string head = response.substr(0, end);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::string();
  size_t start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace zelmor::testing
