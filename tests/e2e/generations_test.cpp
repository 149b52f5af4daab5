// Generations of a self-restarting site, end to end with the built program:
// slow readers keep every old process busy after its hand-over, restarts
// are forced by a small request threshold, and yet a site never has more
// than two processes, a successor's restart waits for its predecessor's
// end, and every old process ends once its hand-over grace is over.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

// The hand-over grace of these sites: long enough for the test to ask a
// new process for its requests while the old one still lives.
constexpr int kGraceSeconds = 8;
// Requests that make a process restart (its hard threshold, no grace).
constexpr int kRestartAfter = 20;
// A download that lasts far longer than the grace at the slow readers' pace.
constexpr std::size_t kBigFile = 32 << 20;

// The parent of process `pid`; -1 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// The generations running `program`: its processes but the short-lived
// forks a process starts its successor through (their parent runs the
// program too).
std::set<pid_t> Generations(const fs::path& program) {
  const std::vector<pid_t> running = ProcessesRunning(program);
  const std::set<pid_t> all(running.begin(), running.end());
  std::set<pid_t> generations;
  for (pid_t pid : running)
    if (all.count(ParentOf(pid)) == 0) generations.insert(pid);
  return generations;
}

// Watches the generations of `program` until it goes: the most seen at
// once, and every one seen.
class GenerationWatch {
 public:
  explicit GenerationWatch(fs::path program)
      : program_(std::move(program)), thread_([this] { Watch(); }) {}
  ~GenerationWatch() {
    stop_ = true;
    thread_.join();
  }
  GenerationWatch(const GenerationWatch&) = delete;
  GenerationWatch& operator=(const GenerationWatch&) = delete;

  std::size_t most() const { return most_.load(); }
  std::set<pid_t> seen() const {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  void Watch() {
    while (!stop_) {
      const std::set<pid_t> now = Generations(program_);
      most_ = std::max(most_.load(), now.size());
      {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.insert(now.begin(), now.end());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the pace of the samples
    }
  }

  const fs::path program_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_{0};
  mutable std::mutex lock_;
  std::set<pid_t> seen_;  // guarded by lock_
  std::thread thread_;
};

// A client that downloads the big file 16 KiB every 100 ms, as a slow line
// would, until the server closes its connection or the test ends.
class SlowReader {
 public:
  explicit SlowReader(int port) : thread_([this, port] { Read(port); }) {}
  ~SlowReader() {
    stop_ = true;
    thread_.join();
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  bool started() const { return started_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  void Read(int port) {
    Client client(port);
    client.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
    while (!stop_) {
      pollfd p{client.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char piece[16 * 1024];
        const ssize_t n = ::recv(client.fd(), piece, sizeof piece, 0);
        if (n <= 0) break;
        started_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the line's pace
    }
    closed_ = !stop_;
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// The generation that is not among `known`; -1 when none is (yet).
pid_t NewGeneration(const fs::path& program, const std::set<pid_t>& known) {
  for (pid_t pid : Generations(program))
    if (known.count(pid) == 0) return pid;
  return -1;
}

TEST(Generations, SlowReadersAcrossFourRestartsLeaveAtMostTwoProcessesAndEveryOldOneEnds) {
  ServerProcess server;
  SuccessorGuard guard(server);
  WriteText(server.site_dir() / "a.txt", "hello");
  WriteText(server.site_dir() / "big.bin", std::string(kBigFile, 'x'));
  WriteText(server.instance() / "Restart.ini",
            "[General]\nRestart=1\nHandoverGraceSeconds=" + std::to_string(kGraceSeconds) +
                "\n[Condition]\nFreeTime=60\nRequestSize=0\nRequestCount=0\nForceWaitTime=0\n"
                "ForceRequestSize=0\nForceRequestCount=" +
                std::to_string(kRestartAfter) + "\n");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const fs::path program = fs::canonical(server.instance() / "Web_1");
  GenerationWatch watch(program);

  constexpr int kRestarts = 4;
  std::vector<pid_t> generations{server.pid()};
  std::vector<std::unique_ptr<SlowReader>> readers;
  int asked_while_the_previous_lived = 0;
  for (int round = 0; round < kRestarts; ++round) {
    const pid_t current = generations.back();
    const pid_t previous = round > 0 ? generations[round - 1] : -1;
    // The current process alone accepts: its predecessor let go of the port.
    ASSERT_TRUE(Eventually(kStartMs,
                           [&] {
                             return HoldsListener(current, server.port()) &&
                                    (previous < 0 || !Alive(previous) ||
                                     !HoldsListener(previous, server.port()));
                           }))
        << "round " << round;
    // A slow reader keeps it busy after its own hand-over.
    readers.push_back(std::make_unique<SlowReader>(server.port()));
    ASSERT_TRUE(Eventually(kAnswerMs, [&] { return readers.back()->started(); }));
    // Past its threshold: it asks for a restart. The answer after the one
    // that reached it comes once that request was acted on.
    Client client(server.port());
    for (int i = 0; i <= kRestartAfter; ++i) {
      client.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
      ASSERT_EQ(Body(client.ReadResponse()), "hello") << "round " << round << ", request " << i;
    }
    if (previous > 0 && Alive(previous)) ++asked_while_the_previous_lived;
    // Its successor comes once the predecessor has ended.
    const std::set<pid_t> known(generations.begin(), generations.end());
    pid_t next = -1;
    ASSERT_TRUE(Eventually(kStartMs, [&] { return (next = NewGeneration(program, known)) > 0; }))
        << "round " << round;
    if (previous > 0) {
      EXPECT_EQ(Generations(program).count(previous), 0u) << "a third generation beside two";
    }
    generations.push_back(next);
  }
  // Every old process ends within its grace, slow readers or not.
  for (std::size_t i = 0; i + 1 < generations.size(); ++i)
    EXPECT_TRUE(Eventually(kStartMs, [&] { return !Alive(generations[i]); }))
        << "generation " << i << " still runs";
  EXPECT_EQ(server.WaitExit(kExitMs), 0);
  for (const auto& reader : readers)
    EXPECT_TRUE(Eventually(kAnswerMs, [&] { return reader->closed(); }));
  EXPECT_LE(watch.most(), 2u) << watch.seen().size() << " generations seen";

  // The history says why restarts waited and what each grace closed.
  ASSERT_TRUE(Eventually(kStartMs, [&] {
    return Count(HistoryText(server.instance()), "* [I] ZELMOR is restarting;\r\n") >= kRestarts;
  }));
  const std::string history = HistoryText(server.instance());
  EXPECT_GE(Count(history, "* [I] Restart postponed until the previous process has ended;\r\n"),
            static_cast<size_t>(asked_while_the_previous_lived))
      << history.substr(0, 2000);
  EXPECT_GT(asked_while_the_previous_lived, 0);
  EXPECT_GE(
      Count(history, "* [I] Hand-over grace (" + std::to_string(kGraceSeconds) + " s) over: "),
      static_cast<size_t>(kRestarts));
}

}  // namespace
}  // namespace zelmor::e2e
