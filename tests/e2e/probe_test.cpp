// The monitor's probe end to end: a site under a headless monitor that
// probes it every second, with a self-restart policy of small figures. The
// probe carries the token the monitor wrote at launch; the site answers it,
// but does not count it, log it, or let it break a quiet moment. A request
// with a wrong or missing token is an ordinary request. Every process is
// ended by its id.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/monitor_directory.h"

namespace zelmor::e2e {
namespace {

constexpr std::string_view kProbeHeader = "X-Zelmor-Probe: ";
constexpr std::string_view kRestartLine = "* [I] ZELMOR is restarting;";

// The probes site A has taken: the requests in its spool that carry the
// probe's header (each came on a connection, and so a folder, of its own).
int ProbesTaken(const MonitorDirectory& monitor) {
  int taken = 0;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(monitor.dir() / "Pool/A/Customers", ec))
    for (const auto& file : fs::directory_iterator(folder.path(), ec)) {
      const std::string name = file.path().filename().string();
      if (!name.starts_with("Data.") || !name.ends_with(".tmp")) continue;
      const std::string request = ReadText(file.path());
      taken += request.starts_with("HEAD / HTTP/1.1\r\n") &&
               request.find(kProbeHeader) != std::string::npos;
    }
  return taken;
}

// Site A under a monitor that probes every second; its probe would have to
// go unanswered many times before the monitor stepped in, so a slow start
// never looks like a hang. Restart.ini of the server directory as given.
class ProbeTest : public ::testing::Test {
 protected:
  // `global_ini`, when given, is the site's own Global.ini.
  void StartSite(const std::string& restart_ini, const std::string& global_ini = "") {
    port_ = FreePort();
    if (!global_ini.empty()) WriteText(monitor_.dir() / "Pool/A/Global.ini", global_ini);
    RegisterSite(monitor_, port_, monitor_.Site("a"),
                 "[General]\nAutoRunSrv=1\nCheckInterval=1\nProbeFailures=30\n"
                 "[Cache]\nClearAfterStarted=0\n");
    WriteText(monitor_.dir() / "Restart.ini", restart_ini);
    ASSERT_GT(monitor_.Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return (first_ = OnlyInstance(monitor_, "A")) != 0; }, kStartMs))
        << monitor_.Stderr();
  }
  // Waits until the monitor has replaced the first instance by another;
  // false when it has not.
  bool Replaced(int ms) {
    return WaitFor(
        [&] {
          const pid_t now = OnlyInstance(monitor_, "A");
          return now != 0 && now != first_;
        },
        ms);
  }
  std::string History() const { return HistoryText(monitor_.dir() / "Pool/A"); }
  // A HEAD of / on a connection of its own, with `header` lines.
  std::string Head(const std::string& header) {
    Client client(port_);
    if (!client.Send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + header +
                     "\r\n"))
      return "";
    return client.ReadResponse(kAnswerMs, /*head_only=*/true);
  }

  MonitorDirectory monitor_;
  int port_ = 0;
  pid_t first_ = 0;
};

TEST_F(ProbeTest, TheSiteRestartsAtAPauseThatOnlyProbesFill) {
  ASSERT_NO_FATAL_FAILURE(
      StartSite("[General]\nRestart=1\n[Condition]\nFreeTime=3\nRequestSize=0\nRequestCount=3\n"
                "ForceWaitTime=10\nForceRequestSize=0\nForceRequestCount=0\n"));
  // The probe reaches the site: it is taken, answered, and not counted.
  ASSERT_TRUE(WaitFor([&] { return ProbesTaken(monitor_) >= 2; }, kStartMs)) << monitor_.Stderr();
  EXPECT_EQ(OnlyInstance(monitor_, "A"), first_);

  // Three requests reach the soft threshold; then only the probe, every
  // second, which must not keep the three quiet seconds from coming.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(port_, "/"), "site a");
  const auto last = Clock::now();
  ASSERT_TRUE(Replaced(kRecoveryMs)) << "no restart at the pause\n" << monitor_.Log();
  std::printf("restarted %lld ms after the last request (FreeTime 3 s, a probe every second)\n",
              static_cast<long long>(MillisecondsSince(last)));

  // The site renewed itself; the monitor did not step in. The first
  // instance's log, complete with its last line (written before it ended),
  // holds the three requests and no probe.
  EXPECT_EQ(monitor_.Log().find("recovery A"), std::string::npos) << monitor_.Log();
  const std::string history = History();
  EXPECT_NE(history.find(kRestartLine), std::string::npos) << history;
  EXPECT_EQ(Count(history, " GET / HTTP/1.1 200 OK "), 3u) << history;
  EXPECT_EQ(Count(history, " HEAD / "), 0u) << history;
  EXPECT_TRUE(WaitFor([&] { return Get(port_, "/") == "site a"; }, kStartMs));
}

TEST_F(ProbeTest, ProbesAloneNeverRestartTheSiteButAForgedOrMissingTokenCounts) {
  // A hard threshold of three requests, and a soft one of 512 bytes
  // received with a quiet moment of one second: about five probes' bytes.
  ASSERT_NO_FATAL_FAILURE(
      StartSite("[General]\nRestart=1\n[Condition]\nFreeTime=1\nRequestSize=0.00048828125\n"
                "RequestCount=0\nForceWaitTime=0\nForceRequestSize=0\nForceRequestCount=3\n"));
  // Counted, any three of these probes would have restarted the site at
  // once, and any five of them at the next quiet second.
  ASSERT_TRUE(WaitFor([&] { return ProbesTaken(monitor_) >= 8; }, kStartMs)) << monitor_.Stderr();
  EXPECT_EQ(OnlyInstance(monitor_, "A"), first_) << "restarted by probes";

  // The header with a token of the right form but not the site's, with an
  // empty one, and none: three ordinary requests (of fewer than 512 bytes
  // together), the third restarts it.
  const std::string forged = std::string(kProbeHeader) + "0123456789abcdef0123456789abcdef\r\n";
  EXPECT_EQ(StatusLine(Head(forged)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Head(std::string(kProbeHeader) + "\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Head("")), "HTTP/1.1 200 OK");
  ASSERT_TRUE(Replaced(kRecoveryMs)) << "three requests did not reach the threshold\n"
                                     << monitor_.Log();

  // All three in the log, and no probe among them.
  EXPECT_EQ(monitor_.Log().find("recovery A"), std::string::npos) << monitor_.Log();
  const std::string history = History();
  EXPECT_NE(history.find(kRestartLine), std::string::npos) << history;
  EXPECT_EQ(Count(history, " HEAD / HTTP/1.1 200 OK "), 3u) << history;
}

// A site kept on ::1 is probed there: the probe reaches it (with its Host
// in brackets) and is known as the probe, so the monitor never steps in
// and the site logs nothing of it.
TEST_F(ProbeTest, ASiteKeptOnIpv6LoopbackIsProbedThere) {
  ASSERT_NO_FATAL_FAILURE(StartSite("[General]\nRestart=0\n", "[General]\nAddress=::1\n"));
  ASSERT_TRUE(WaitFor([&] { return ProbesTaken(monitor_) >= 3; }, kStartMs)) << monitor_.Stderr();
  EXPECT_FALSE(Client(port_).connected()) << "the site listens on ::1 only";
  EXPECT_EQ(OnlyInstance(monitor_, "A"), first_);
  EXPECT_EQ(monitor_.Log().find("recovery A"), std::string::npos) << monitor_.Log();
  bool bracketed = false;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(monitor_.dir() / "Pool/A/Customers", ec)) {
    const std::string ip = ReadText(folder.path() / "IP.txt");
    EXPECT_TRUE(ip.starts_with("[::1]:")) << ip;
    for (const auto& file : fs::directory_iterator(folder.path(), ec))
      if (ReadText(file.path()).starts_with("HEAD / HTTP/1.1\r\nHost: [::1]:" +
                                            std::to_string(port_) + "\r\n"))
        bracketed = true;
  }
  EXPECT_TRUE(bracketed);
  // A request of its own is logged; the probes are not.
  Client client(port_, nullptr, "::1");
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "site a");
  ASSERT_TRUE(WaitFor([&] { return Count(History(), " GET / HTTP/1.1 200 OK ") == 1; }, kStartMs));
  EXPECT_EQ(Count(History(), " HEAD / "), 0u) << History();
}

}  // namespace
}  // namespace zelmor::e2e
