// The server program under many connections: restarts of its own while a
// load client keeps keep-alive connections busy, a termination during such a
// restart, what idle keep-alive connections cost and that it is given back,
// and the connection limit of Global.ini, at which a newcomer is let in by
// closing the least recently used idle connection.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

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

// `count` keep-alive connections, each having had one request answered.
std::vector<std::unique_ptr<Client>> IdleClients(int port, int count) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  }
  for (auto& client : clients) EXPECT_EQ(Body(client->ReadResponse()), "hi\n");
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

// Whether this build (and so the server program beside it) runs under
// AddressSanitizer or ThreadSanitizer, whose shadow memory (and, for the
// first, quarantine of freed blocks) make resident memory say nothing about
// the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemorySanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemorySanitizer = true;
#else
constexpr bool kMemorySanitizer = false;
#endif
#else
constexpr bool kMemorySanitizer = false;
#endif

TEST_F(Load, IdleKeepAliveConnectionsCostLittleAndItIsGivenBack) {
  if (kMemorySanitizer) GTEST_SKIP() << "memory figures are meaningless under a sanitizer";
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
  ASSERT_TRUE(Eventually(kAnswerMs, [&] { return OpenDescriptors(pid) <= descriptors; }));
  const int64_t baseline = ResidentBytes(pid);
  ASSERT_GT(baseline, 0);

  auto clients = IdleClients(server_.port(), kConnections);
  ASSERT_EQ(clients.size(), static_cast<size_t>(kConnections));
  const int64_t loaded = ResidentBytes(pid);
  EXPECT_LT(loaded - baseline, kConnections * kPerConnection)
      << "baseline " << baseline << ", with " << kConnections << " idle " << loaded;

  clients.clear();
  EXPECT_TRUE(Eventually(kAnswerMs, [&] { return OpenDescriptors(pid) <= descriptors + 5; }));
  EXPECT_TRUE(
      Eventually(kAnswerMs, [&] { return ResidentBytes(pid) - baseline < kLeftAfterClose; }))
      << "baseline " << baseline << ", after the clients left " << ResidentBytes(pid);

  // The server still serves.
  EXPECT_EQ(IdleClients(server_.port(), 1).size(), 1u);
}

// At the limit a newcomer is let in by closing the least recently used idle
// connection; a connection in the middle of a request is not idle and
// keeps its place.
TEST_F(Load, AtTheLimitTheLeastRecentlyUsedIdleConnectionMakesRoom) {
  WriteText(server_.instance() / "Global.ini", "[General]\nMaxConnections=2\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  // Start() connected once to see the server listen; that connection may
  // still be on its way out.
  auto first = IdleClients(server_.port(), 2);           // the first is the least recently used
  first[1]->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n");  // half a head: not idle
  Client third(server_.port());
  ASSERT_TRUE(third.connected());  // queued by the system, not refused
  third.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(third.ReadResponse()), "hi\n");
  EXPECT_TRUE(first[0]->ClosedWithin(kAnswerMs));
  // The one in the middle of its request goes on.
  first[1]->Send("Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(first[1]->ReadResponse()), "hi\n");

  // Both idle now: a fourth closes the one idle the longest (the third).
  Client fourth(server_.port());
  fourth.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(fourth.ReadResponse()), "hi\n");
  EXPECT_TRUE(third.ClosedWithin(kAnswerMs));
  first[1]->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(first[1]->ReadResponse()), "hi\n");
}

// ---------------------------------------------------------------- restarts

// How the requests of a load went.
struct LoadOutcome {
  int answered = 0;
  std::vector<std::string> failures;  // what went wrong, one entry per failed request

  void Add(const LoadOutcome& other) {
    answered += other.answered;
    failures.insert(failures.end(), other.failures.begin(), other.failures.end());
  }
};

// A client that keeps a keep-alive connection busy with one request after
// another until stopped, as a browser or a load tool does: an answer that
// says "Connection: close" makes it connect anew; anything else that ends a
// request without its whole 200 answer is a failure.
// It connects to `to`, 127.0.0.1 or ::1.
LoadOutcome KeepAliveClient(int port, const std::atomic<bool>& stop, std::atomic<int>& answered,
                            const char* to = "127.0.0.1") {
  LoadOutcome mine;
  std::unique_ptr<Client> client;
  while (!stop) {
    if (!client) {
      client = std::make_unique<Client>(port, nullptr, to);
      if (!client->connected()) {
        mine.failures.push_back("connect refused");
        client.reset();
        continue;
      }
    }
    if (!client->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")) {
      mine.failures.push_back("send failed");
      client.reset();
      continue;
    }
    const std::string response = client->ReadResponse();
    if (response.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || Body(response) != "hi\n") {
      mine.failures.push_back(response.empty() ? "no answer" : response.substr(0, 40));
      client.reset();
      continue;
    }
    mine.answered++;
    answered++;
    if (HeaderValue(response, "Connection") == "close") client.reset();
  }
  return mine;
}

// `clients` keep-alive clients on `port`; with `both_families`, every
// second one on ::1, the others on 127.0.0.1.
class KeepAliveLoad : public ClientThreads<LoadOutcome> {
 public:
  KeepAliveLoad(int port, int clients, bool both_families = false)
      : ClientThreads<LoadOutcome>(
            clients,
            [port, both_families, next = std::make_shared<std::atomic<int>>(0)](
                const std::atomic<bool>& stop, std::atomic<int>& answered) {
              const bool v6 = both_families && (*next)++ % 2 == 1;
              return KeepAliveClient(port, stop, answered, v6 ? "::1" : "127.0.0.1");
            }) {}
};

// The processes running the instance's program.
std::vector<pid_t> Instances(const ServerProcess& server) {
  return ProcessesRunning(fs::canonical(server.instance() / "Web_1"));
}

TEST_F(Load, RestartsUnderLoadLoseNoRequest) {
  SuccessorGuard guard(server_);
  // A hard threshold of 150 requests with one second of grace, no soft
  // ones: every instance restarts itself shortly after it started.
  WriteText(server_.instance() / "Restart.ini",
            "[General]\nRestart=1\n[Condition]\nFreeTime=60\nRequestSize=0\nRequestCount=0\n"
            "ForceWaitTime=1\nForceRequestSize=0\nForceRequestCount=150\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  constexpr size_t kRestarts = 3;
  constexpr int kClients = 8;

  // An instance writes its restart line as it ends.
  KeepAliveLoad load(server_.port(), kClients);
  Eventually(static_cast<int>(kRestarts) * kStartMs, [&] {
    return Count(HistoryText(server_.instance()), "* [I] ZELMOR is restarting;\r\n") >= kRestarts;
  });
  // The instances that follow stay.
  WriteText(server_.instance() / "Restart.ini", "[General]\nRestart=0\n");
  const int answered_before = load.answered();
  Eventually(kAnswerMs, [&] { return load.answered() >= answered_before + 100; });
  const LoadOutcome outcome = load.Stop();

  EXPECT_TRUE(outcome.failures.empty())
      << outcome.failures.size() << " failed, the first: " << outcome.failures.front();
  EXPECT_GT(outcome.answered, 0);

  // Every answer is in the history, and each restart line is followed by
  // the start lines of the next instance. Instances end one by one: the
  // last of a chain of restarts may still be starting.
  for (int round = 0; round < 20; ++round) {
    std::vector<pid_t> running = Instances(server_);
    if (running.empty()) break;
    for (pid_t pid : running) StopByPid(pid);
  }
  server_.WaitExit(kExitMs);
  // The history, without the header lines each numbered file begins with.
  std::string history = HistoryText(server_.instance());
  const std::string header =
      "// === ZELMOR LOG INFO ===;\r\n"
      "// * Time - IP (Forwarded) Method URL Version Status Host Ray "
      "[ProcessingTime RespondingTime] [RequestSize ResponseSize];\r\n";
  for (size_t at = history.find(header); at != std::string::npos; at = history.find(header, at))
    history.erase(at, header.size());
  EXPECT_EQ(Count(history, " GET /a.txt HTTP/1.1 200 OK "), static_cast<size_t>(outcome.answered));
  const size_t restarts = Count(history, "* [I] ZELMOR is restarting;\r\n");
  EXPECT_GE(restarts, kRestarts);
  EXPECT_EQ(Count(history, "* [I] ZELMOR is restarting;\r\n* [I] ZELMOR started successfully;\r\n"),
            restarts)
      << history.substr(0, 4000);
}

// Restarts while clients of both families keep connections busy, on the
// one socket that takes both and on a socket for each of two addresses:
// every listening socket and every idle connection of either family goes
// to the successor, and no request is lost.
TEST_F(Load, RestartsUnderIpv6AndIpv4LoadLoseNoRequest) {
  for (const char* address : {"", "127.0.0.1, [::1]"}) {
    SCOPED_TRACE(std::string("Address=") + address);
    ServerProcess server;
    SuccessorGuard guard(server);
    WriteText(server.site_dir() / "a.txt", "hi\n");
    WriteText(server.instance() / "Global.ini", std::string("[General]\nAddress=") + address + "\n");
    WriteText(server.instance() / "Restart.ini",
              "[General]\nRestart=1\n[Condition]\nFreeTime=60\nRequestSize=0\nRequestCount=0\n"
              "ForceWaitTime=1\nForceRequestSize=0\nForceRequestCount=150\n");
    ASSERT_TRUE(server.Start()) << server.Stderr();
    constexpr size_t kRestarts = 2;
    KeepAliveLoad load(server.port(), 6, /*both_families=*/true);
    Eventually(static_cast<int>(kRestarts) * kStartMs, [&] {
      return Count(HistoryText(server.instance()), "* [I] ZELMOR is restarting;\r\n") >= kRestarts;
    });
    WriteText(server.instance() / "Restart.ini", "[General]\nRestart=0\n");
    const int answered_before = load.answered();
    Eventually(kAnswerMs, [&] { return load.answered() >= answered_before + 100; });
    const LoadOutcome outcome = load.Stop();
    EXPECT_TRUE(outcome.failures.empty())
        << outcome.failures.size() << " failed, the first: " << outcome.failures.front();
    for (int round = 0; round < 20; ++round) {
      std::vector<pid_t> running = Instances(server);
      if (running.empty()) break;
      for (pid_t pid : running) StopByPid(pid);
    }
    server.WaitExit(kExitMs);
    const std::string history = HistoryText(server.instance());
    EXPECT_GE(Count(history, "* [I] ZELMOR is restarting;\r\n"), kRestarts);
    EXPECT_EQ(Count(history, " GET /a.txt HTTP/1.1 200 OK "), static_cast<size_t>(outcome.answered));
    // Both families were served, each written as the records write it.
    EXPECT_GT(Count(history, " - [::1]:"), 0u) << history.substr(0, 2000);
    EXPECT_GT(Count(history, " - 127.0.0.1:"), 0u);
    EXPECT_EQ(Count(history, "::ffff:"), 0u);
  }
}

// Terminated while it hands over (a half-sent request holds it), an
// instance runs its closing sequence at once, repeated signals or not: it
// does not wait for the request, logs the restart line, exits with 0, and
// the successor serves every client of the load.
TEST_F(Load, TerminatingAnInstanceThatHandsOverEndsAtOnce) {
  SuccessorGuard guard(server_);
  WriteText(server_.instance() / "Restart.ini",
            "[General]\nRestart=1\n[Condition]\nFreeTime=60\nRequestSize=0\nRequestCount=0\n"
            "ForceWaitTime=0\nForceRequestSize=0\nForceRequestCount=20\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  WriteText(server_.instance() / "Restart.ini", "[General]\nRestart=0\n");
  const pid_t first = server_.pid();

  // A request half sent holds the first instance while it hands over.
  Client half(server_.port());
  half.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n");
  KeepAliveLoad load(server_.port(), 4);
  // The first instance lets go of the socket once the successor serves,
  // and waits for the half-sent request.
  Eventually(kStartMs, [&] { return !HoldsListener(first, server_.port()); });
  ASSERT_FALSE(HoldsListener(first, server_.port())) << "no successor took over";
  pid_t successor = -1;
  for (pid_t pid : Instances(server_))
    if (pid != first && HoldsListener(pid, server_.port())) successor = pid;
  ASSERT_GT(successor, 0);
  ASSERT_TRUE(Alive(first)) << "the first instance did not wait for the half-sent request";

  // Terminated now, twice, it ends without waiting for the rest of the
  // request (which never comes): the half-sent request is closed.
  const auto terminated = Clock::now();
  ::kill(first, SIGTERM);
  ::kill(first, SIGTERM);
  EXPECT_EQ(server_.WaitExit(kExitMs), 0);
  std::printf("ended %lld ms after SIGTERM\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - terminated)
                      .count()));
  EXPECT_TRUE(half.ClosedWithin(kAnswerMs));

  const int answered_before = load.answered();
  Eventually(kAnswerMs, [&] { return load.answered() >= answered_before + 50; });
  const LoadOutcome outcome = load.Stop();
  EXPECT_TRUE(outcome.failures.empty())
      << outcome.failures.size() << " failed, the first: " << outcome.failures.front();
  EXPECT_GT(load.answered(), answered_before);
  // Its restart line is in the history, before the successor's start lines.
  StopByPid(successor);
  const std::string history = HistoryText(server_.instance());
  EXPECT_EQ(Count(history, "* [I] ZELMOR is restarting;\r\n* [I] ZELMOR started successfully;\r\n"),
            1u)
      << history.substr(0, 4000);
}

}  // namespace
}  // namespace zelmor::e2e
