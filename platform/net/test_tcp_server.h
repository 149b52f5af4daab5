// The fixture of the TcpServer tests: an event loop on its own thread with
// servers on it, what they report, and a blocking loopback client. Shared by
// the tests of listeners and admission, of the plain and of the TLS
// transport.
#pragma once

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

#include "platform/net/tcp_server.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_client.h"

namespace zelmor::platform {

using namespace std::chrono_literals;

// A blocking client socket to 127.0.0.1, from `from` (another loopback
// address stands for another client machine); to ::1 from "::1".
class Peer {
 public:
  explicit Peer(int port, const char* from = "127.0.0.1")
      : fd_(testing::ConnectLoopback(port, std::string_view(from).find(':') == std::string_view::npos
                                               ? "127.0.0.1"
                                               : "::1",
                                     from)),
        connected_(fd_ >= 0) {}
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
  // "<address>:<port>" of this end, as the server should report it:
  // "127.0.0.1:5000", "[::1]:5000".
  std::string Address() const { return testing::LocalEndpoint(fd_); }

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
                               },
                               nullptr};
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

}  // namespace zelmor::platform
