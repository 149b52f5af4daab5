// The server program among slow and hostile clients: requests that are not
// whole in time are answered 408 and closed, so that a full house of such
// clients lets a newcomer in; handler calls that sleep leave the static
// files answered meanwhile; and the closing sequence runs at once on
// SIGTERM or SIGINT, repeated or not, even while a handler call never
// returns.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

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
