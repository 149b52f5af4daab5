// The server program under many connections: what idle keep-alive
// connections cost and that it is given back, and the connection limit of
// Global.ini, beyond which clients wait instead of being refused.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of a process in bytes, from /proc; -1 when unreadable.
int64_t ResidentBytes(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// Descriptors a process has open.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Waits up to `ms` for `condition`.
bool Eventually(int ms, const std::function<bool()>& condition) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// `count` keep-alive connections, each having had one request answered.
std::vector<std::unique_ptr<Client>> IdleClients(int port, int count) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  }
  for (auto& client : clients) EXPECT_EQ(Body(client->ReadResponse(20000)), "hi\n");
  return clients;
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for the clients of these tests and their server.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    WriteText(server_.site_dir() / "a.txt", "hi\n");
  }
  ServerProcess server_;
};

TEST_F(Load, IdleKeepAliveConnectionsCostLittleAndItIsGivenBack) {
  constexpr int kConnections = 2000;
  // Generous bounds: an idle connection may cost up to 8 KiB, and what is
  // left after they all closed stays below what 1,000 of them may cost.
  constexpr int64_t kPerConnection = 8 * 1024;
  constexpr int64_t kLeftAfterClose = 1000 * kPerConnection;
  WriteText(server_.instance() / "Global.ini", "[General]\nMaxConnections=5000\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  const pid_t pid = server_.pid();

  // Warm up: the request workers have run and the first connections came
  // and went.
  IdleClients(server_.port(), 100).clear();
  const int descriptors = OpenDescriptors(pid);
  ASSERT_TRUE(Eventually(10000, [&] { return OpenDescriptors(pid) <= descriptors; }));
  const int64_t baseline = ResidentBytes(pid);
  ASSERT_GT(baseline, 0);

  auto clients = IdleClients(server_.port(), kConnections);
  ASSERT_EQ(clients.size(), static_cast<size_t>(kConnections));
  const int64_t loaded = ResidentBytes(pid);
  EXPECT_LT(loaded - baseline, kConnections * kPerConnection)
      << "baseline " << baseline << ", with " << kConnections << " idle " << loaded;

  clients.clear();
  EXPECT_TRUE(Eventually(20000, [&] { return OpenDescriptors(pid) <= descriptors + 5; }));
  EXPECT_TRUE(Eventually(15000, [&] { return ResidentBytes(pid) - baseline < kLeftAfterClose; }))
      << "baseline " << baseline << ", after the clients left " << ResidentBytes(pid);

  // The server still serves.
  EXPECT_EQ(IdleClients(server_.port(), 1).size(), 1u);
}

TEST_F(Load, ClientsBeyondTheConnectionLimitWaitAndAreServed) {
  WriteText(server_.instance() / "Global.ini", "[General]\nMaxConnections=2\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  // Start() connected once to see the server listen; that connection may
  // still be on its way out.
  auto first = IdleClients(server_.port(), 2);
  Client third(server_.port());
  ASSERT_TRUE(third.connected());  // queued by the system, not refused
  third.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(third.ReadFor(1000), "");

  first[0].reset();  // one leaves: the third is taken in and answered
  EXPECT_EQ(Body(third.ReadResponse(10000)), "hi\n");
  // Nobody else waits: a keep-alive client keeps its place.
  first[1]->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(first[1]->ReadResponse()), "hi\n");
}

}  // namespace
}  // namespace zelmor::e2e
