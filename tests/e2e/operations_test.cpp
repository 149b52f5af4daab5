// The server program's operations end to end: the access log on disk, the
// heartbeat, the orderly shutdown on SIGTERM, the self-restart under traffic
// and the version record in the executable file.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

fs::file_time_type BeatTime(const ServerProcess& server) {
  std::error_code ec;
  return fs::last_write_time(server.instance() / "beat.log", ec);
}

const std::regex kBeat("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d");

// ---------------------------------------------------------------- heartbeat

TEST(Operations, HeartbeatIsRewrittenEveryFiveSeconds) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // The gaps are those between the file's own times, which the server set
  // as it wrote: how promptly this test looks does not change them. The
  // beat written at start-up, before the server is set up, is not one of
  // the timer's.
  const fs::file_time_type at_start = BeatTime(server);
  ASSERT_NE(at_start, fs::file_time_type::min()) << "no beat.log";
  std::vector<fs::file_time_type> writes;
  EXPECT_TRUE(Eventually(kStartMs, [&] {
    const fs::file_time_type now = BeatTime(server);
    if (now != fs::file_time_type::min() && now != (writes.empty() ? at_start : writes.back()))
      writes.push_back(now);
    return writes.size() == 3;
  })) << "beat.log was not rewritten three times";
  // Never sooner than the interval; the upper bound still tells a 5 s beat
  // from a 10 s one.
  for (size_t i = 1; i < writes.size(); ++i) {
    int64_t gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(writes[i] - writes[i - 1]).count();
    EXPECT_GT(gap, 4000) << "rewrite " << i;
    EXPECT_LT(gap, 9000) << "rewrite " << i;
  }
  EXPECT_TRUE(std::regex_match(ReadText(server.instance() / "beat.log"), kBeat));
}

// ---------------------------------------------------------------- SIGTERM

TEST(Operations, TerminationWritesThePendingLogAndTheHeartbeatAndExitsZero) {
  ServerProcess server;
  WriteText(server.site_dir() / "a.txt", "hello\n");
  auto started = Clock::now();
  ASSERT_TRUE(server.Start()) << server.Stderr();
  {
    Client client(server.port());
    client.Send(
        "GET /a.txt?x=%0D%0A*%2000:00:00%20forged HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "X-Forwarded-For: 10.0.0.7\r\n\r\n");
    ASSERT_FALSE(client.ReadResponse().empty());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::file_time_type beat_before = BeatTime(server);
  // Well before the first flush the history is still in memory. (The time
  // is taken after the look, so a look that came late is not judged.)
  const bool history_written = fs::exists(server.instance() / "History");
  const bool before_first_flush = MillisecondsSince(started) < 4000;
  if (before_first_flush) {
    EXPECT_FALSE(history_written);
  }

  EXPECT_EQ(server.Stop(), 0);

  std::string history = HistoryText(server.instance());
  static const std::regex start_lines(
      "// === ZELMOR LOG INFO ===;\r\n"
      "// \\* Time - IP \\(Forwarded\\) Method URL Version Status Host Ray "
      "\\[ProcessingTime RespondingTime\\] \\[RequestSize ResponseSize\\];\r\n"
      "\\* \\[I\\] ZELMOR started successfully;\r\n"
      "\\* \\[I\\] System time: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
      "\\d\\d:\\d\\d:\\d\\d GMT;\r\n"
      "\\* \\[I\\] Version: 2\\.2\\.6\\.0;\r\n"
      "\\* \\[I\\] Server port: \\d+;\r\n"
      "\\* \\[I\\] Listening on: \\[::\\]:\\d+ \\(IPv4 and IPv6\\);\r\n"
      "\\* \\[I\\] Website directory: [^\r\n]+;\r\n"
      "\\* \\[I\\] Server directory: [^\r\n]+;\r\n"
      "\\* \\d\\d:\\d\\d:\\d\\d - 127\\.0\\.0\\.1:\\d+ \\(10\\.0\\.0\\.7\\) GET "
      "/a\\.txt\\?x=\\\\x0D\\\\x0A\\* 00:00:00 forged HTTP/1\\.1 \\d{3}[^\r\n]* 127\\.0\\.0\\.1 "
      "\\d+ "
      "\\[\\d+ms \\d+ms\\] \\[\\d+B \\d+B\\];\r\n");
  EXPECT_TRUE(std::regex_match(history, start_lines)) << history;
  EXPECT_NE(history.find("* [I] Server port: " + std::to_string(server.port()) + ";\r\n"),
            std::string::npos);
  EXPECT_NE(history.find("* [I] Listening on: [::]:" + std::to_string(server.port()) +
                         " (IPv4 and IPv6);\r\n"),
            std::string::npos);
  EXPECT_NE(history.find("* [I] Server directory: " + server.instance().string() + ";\r\n"),
            std::string::npos);

  if (before_first_flush) {
    EXPECT_GT(BeatTime(server), beat_before);
  }
  EXPECT_TRUE(std::regex_match(ReadText(server.instance() / "beat.log"), kBeat));
}

TEST(Operations, TerminationDuringTheCloseDelayOfAnAnswerStillLogsIt) {
  // An answer that closes its connection waits a moment before the close
  // and the log entry; a termination in that moment ends the wait.
  ServerProcess server;
  WriteText(server.site_dir() / "a.txt", "hello\n");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client client(server.port());
  client.Send("GET /a.txt?closing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(Body(client.ReadResponse()), "hello\n");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(client.ClosedWithin(kAnswerMs));
  EXPECT_NE(HistoryText(server.instance()).find(" GET /a.txt?closing HTTP/1.1 200"),
            std::string::npos)
      << HistoryText(server.instance());
}

// ---------------------------------------------------------------- restart

// How the requests of the traffic went.
struct Outcome {
  int answered = 0;
  int refused = 0;            // connect refused: nobody listened at that moment
  int closed_unanswered = 0;  // the connection was closed without an answer
  int hung = 0;               // neither answer nor close within the wait

  void Add(const Outcome& other) {
    answered += other.answered;
    refused += other.refused;
    closed_unanswered += other.closed_unanswered;
    hung += other.hung;
  }
};

constexpr int kPauseMs = 5;

// One request per connection, one after another, until stopped, sorting
// out how every request went.
Outcome RequestEachOnItsOwnConnection(int port, const std::atomic<bool>& stop,
                                      std::atomic<int>& answered) {
  Outcome mine;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    Client client(port);
    if (!client.connected()) {
      mine.refused++;
      continue;
    }
    client.Send("GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!client.ReadResponse().empty()) {
      mine.answered++;
      answered++;
    } else if (client.ClosedWithin(0)) {
      mine.closed_unanswered++;
    } else {
      mine.hung++;
    }
  }
  return mine;
}

TEST(Operations, RestartsItselfUnderTrafficAndTheSuccessorTakesThePort) {
  ServerProcess server;
  SuccessorGuard guard(server);
  WriteText(server.site_dir() / "a.txt", "hello\n");
  // A hard threshold of 40 requests with one second of grace; no soft ones.
  WriteText(server.instance() / "Restart.ini",
            "[General]\nRestart=1\n[Condition]\nFreeTime=60\nRequestSize=0\nRequestCount=0\n"
            "ForceWaitTime=1\nForceRequestSize=0\nForceRequestCount=40\n");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // Read once at start: the successor will read this one and stay.
  WriteText(server.instance() / "Restart.ini", "[General]\nRestart=0\n");
  const pid_t first = server.pid();
  const fs::path program = fs::canonical(server.instance() / "Web_1");

  constexpr int kClients = 3;
  const int port = server.port();
  ClientThreads<Outcome> traffic(kClients,
                                 [port](const std::atomic<bool>& stop, std::atomic<int>& answered) {
                                   return RequestEachOnItsOwnConnection(port, stop, answered);
                                 });

  // The predecessor ends by itself, with status 0.
  EXPECT_EQ(server.WaitExit(kStartMs), 0) << server.Stderr();
  pid_t successor = -1;
  Eventually(kStartMs, [&] {
    for (pid_t pid : ProcessesRunning(program))
      if (pid != first) successor = pid;
    return successor > 0;
  });
  ASSERT_GT(successor, 0) << "no successor runs " << program;
  ASSERT_TRUE(server.WaitUntilListening(kStartMs));
  int answered_at_changeover = traffic.answered();
  Eventually(kAnswerMs, [&] { return traffic.answered() >= answered_at_changeover + 10; });
  Outcome outcome = traffic.Stop();

  // The successor serves the same port, started hidden with the same arguments.
  {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    client.Send("GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
  }
  std::string cmdline = ReadText("/proc/" + std::to_string(successor) + "/cmdline");
  EXPECT_EQ(cmdline, program.string() + '\0' + std::to_string(server.port()) + '\0' +
                         server.site_dir().string() + '\0' + server.server_dir().string() + '\0' +
                         "0" + '\0');

  // The successor took the listening socket over: no request failed.
  EXPECT_EQ(outcome.hung, 0);
  EXPECT_GT(outcome.answered, answered_at_changeover);
  EXPECT_EQ(outcome.closed_unanswered, 0);
  EXPECT_EQ(outcome.refused, 0);

  // The successor's start lines follow the restart line in the history.
  StopByPid(successor);
  EXPECT_FALSE(Alive(successor));
  std::string history = HistoryText(server.instance());
  EXPECT_EQ(Count(history, "* [I] ZELMOR is restarting;\r\n"), 1u) << history;
  EXPECT_EQ(Count(history, "* [I] ZELMOR started successfully;\r\n"), 2u);
  EXPECT_NE(history.find("* [I] ZELMOR is restarting;\r\n"
                         "* [I] ZELMOR started successfully;\r\n* [I] System time: "),
            std::string::npos)
      << history;
}

// ---------------------------------------------------------------- version

// The contents of the section `name` of the ELF file `path`; "" when absent.
std::string ElfSection(const fs::path& path, const std::string& name) {
  std::string file = ReadText(path);
  if (file.size() < sizeof(Elf64_Ehdr)) return "";
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  auto section = [&](size_t i) {
    Elf64_Shdr s{};
    size_t at = header.e_shoff + i * header.e_shentsize;
    if (at + sizeof s <= file.size()) std::memcpy(&s, file.data() + at, sizeof s);
    return s;
  };
  Elf64_Shdr names = section(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr s = section(i);
    if (names.sh_offset + s.sh_name >= file.size()) continue;
    if (std::string(file.c_str() + names.sh_offset + s.sh_name) != name) continue;
    if (s.sh_offset + s.sh_size > file.size()) return "";
    return file.substr(s.sh_offset, s.sh_size);
  }
  return "";
}

TEST(Operations, VersionRecordIsReadableFromTheProgramFile) {
  std::string record = ElfSection(fs::path(BinDir()) / "website", ".zelmor_version");
  // Builds with AddressSanitizer pad the record with zero bytes.
  while (record.size() > 39 && record.back() == '\0') record.pop_back();
  EXPECT_EQ(record, std::string("ProductName=ZELMOR\0FileVersion=2.2.6.0\0", 39));
}

}  // namespace
}  // namespace zelmor::e2e
