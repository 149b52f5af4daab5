#include "monitor/health_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "common/probe_token.h"
#include "monitor/registry.h"
#include "monitor/test_fakes.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "platform/formats/ini_profile.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using testing::FakeClock;
using testing::FakeProcesses;
using testing::FakeTimers;
using testing::HeldWorkers;
using testing::QueuedWindowThread;
using testing::RecordedBalloons;
using testing::ScriptedProbe;
using testing::ScriptedDialogs;

class HealthWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::WriteFile(paths_.WebsiteProgram(), "program"); }

  SiteRecord& AddSite(std::string id, SiteStatus status, int port = 80) {
    sites_.push_back(
        {.id = id, .name = "N" + id, .port = port, .source = "/srv", .status = status});
    return sites_.back();
  }
  // Writes beat.log and sets the fake clock exactly `age_ms` milliseconds
  // after its time, nanoseconds included.
  void Beat(const std::string& id, int64_t age_ms) {
    platform::CreateDirectory(dir_.path() + "/Pool");
    platform::CreateDirectory(paths_.InstanceFolder(id));
    platform::WriteFile(paths_.Heartbeat(id), "2024/03/07 05:09:00");
    platform::FileTime written = *platform::LastWriteTime(paths_.Heartbeat(id));
    int64_t exact = written.seconds * 1000000000 + written.nanoseconds + age_ms * 1000000;
    clock_.now = exact / 1000000000;
    clock_.now_fraction_ns = exact % 1000000000;
    if (clock_.now_fraction_ns < 0) {
      clock_.now -= 1;
      clock_.now_fraction_ns += 1000000000;
    }
  }
  void Run(const std::string& id) { processes_.Add(paths_.InstanceImage(id)); }
  // One whole pass: the first step, the probes on their worker, the report.
  void Pass() {
    watch_.RunPass();
    workers_.RunAll();
    window_.RunPending();
  }
  void SetProbeFailures(const std::string& value) {
    platform::WriteProfileString(paths_.Websys(), "General", "ProbeFailures", value);
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{platform::RealPath(dir_.path()).value_or("")};
  SiteTable sites_;
  FakeProcesses processes_;
  FakeClock clock_;
  FakeTimers timers_;
  RecordedBalloons balloons_;
  ScriptedDialogs dialogs_;
  ScriptedProbe probe_;
  HeldWorkers workers_;
  QueuedWindowThread window_;
  InstanceControl instances_{paths_, processes_, clock_, timers_};
  HealthWatch watch_{paths_,
                     sites_,
                     instances_,
                     {processes_, clock_, timers_, balloons_, dialogs_, probe_, workers_, window_}};
};

TEST_F(HealthWatchTest, RestartsHungAndVanishedInstancesOnly) {
  // clang-format off
  struct Case { const char* name; bool beat; int64_t age_ms; bool runs; bool restarted; };
  const Case cases[] = {
      {"fresh and running", true, 10000, true, false},
      {"59 s old is not stale", true, 59000, true, false},
      {"60 s old is not stale", true, 60000, true, false},
      {"60.9 s old counts as 60", true, 60900, true, false},
      {"61 s old is stale", true, 61000, true, true},
      {"heartbeat in the future", true, -3600000, true, false},
      {"fresh but gone", true, 5000, false, true},
      {"no heartbeat, running", false, 0, true, false},
      {"no heartbeat, gone", false, 0, false, true},
  };
  // clang-format on
  probe_.answering = {80};
  for (const Case& c : cases) {
    sites_.clear();
    processes_.table.clear();
    processes_.started.clear();
    processes_.terminated.clear();
    platform::RemoveDirectoryTree(dir_.path() + "/Pool");
    AddSite("SHOP", SiteStatus::kRunning);
    if (c.beat) Beat("SHOP", c.age_ms);
    if (c.runs) Run("SHOP");
    Pass();
    EXPECT_EQ(processes_.started.size(), c.restarted ? 1u : 0u) << c.name;
    // A stale instance that still runs is told to end before the new one starts.
    EXPECT_EQ(processes_.terminated.size(), c.restarted && c.runs ? 1u : 0u) << c.name;
    if (c.restarted) {
      EXPECT_EQ(processes_.started[0].argv.back(), "0") << c.name;
    }
  }
}

TEST_F(HealthWatchTest, TheHeartbeatAgeDropsOnlyTheFractionOfTheDifference) {
  // Written at T + 0.8 s. Cutting both times to whole seconds first would
  // make the age at T + 61.3 s 61 (stale); it is 60.5, so 60.
  AddSite("A", SiteStatus::kRunning);
  Run("A");
  probe_.answering = {80};
  Beat("A", 0);
  const int64_t t = 1709788000;
  struct timespec times[2] = {{t, 800000000}, {t, 800000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, paths_.Heartbeat("A").c_str(), times, 0), 0);
  clock_.now = t + 61;
  clock_.now_fraction_ns = 300000000;
  Pass();
  EXPECT_TRUE(processes_.started.empty()) << "60.5 s old is not stale";
  clock_.now_fraction_ns = 800000000;  // 61.0 s old
  Pass();
  EXPECT_EQ(processes_.started.size(), 1u);
}

TEST_F(HealthWatchTest, ClosedSitesAreIgnoredAndHealthyFaultsKeepTheirStatus) {
  AddSite("A", SiteStatus::kClosed);          // gone, but closed
  AddSite("B", SiteStatus::kFault);           // healthy, started by hand
  AddSite("C", SiteStatus::kRunning);         // gone
  AddSite("D", SiteStatus::kFault).port = 0;  // cannot be launched
  Run("B");
  probe_.answering = {80};
  processes_.Add(dir_.path() + "/Pool/C/web_c");  // another name: not C's instance
  Pass();
  EXPECT_EQ(sites_[0].status, SiteStatus::kClosed);
  EXPECT_EQ(sites_[1].status, SiteStatus::kFault);
  EXPECT_EQ(sites_[2].status, SiteStatus::kRunning);
  EXPECT_EQ(sites_[3].status, SiteStatus::kFault);
  ASSERT_EQ(processes_.started.size(), 1u);
  EXPECT_EQ(processes_.started[0].argv[0], paths_.InstanceImage("C"));

  std::vector<Balloon> expected = {
      {std::string(text::kRecoveredTitle),
       std::string(text::kBalloonServer) + "NC (C)" + std::string(text::kRecoveredText),
       platform::MessageIcon::kInformation, 15000},
      {std::string(text::kFailedTitle),
       std::string(text::kBalloonServer) + "ND (D)" + std::string(text::kFailedText),
       platform::MessageIcon::kWarning, 30000}};
  EXPECT_EQ(balloons_.shown, expected);
  // The failed site is tried again at every pass.
  Pass();
  EXPECT_EQ(balloons_.shown.size(), 3u);
}

TEST_F(HealthWatchTest, PassesRunOneIntervalAfterTheEndOfTheLastOne) {
  AddSite("A", SiteStatus::kRunning);
  Run("A");
  probe_.answering = {80};
  int passes = 0;
  watch_.after_pass = [&] { ++passes; };
  watch_.Start(5);
  timers_.Advance(4999);
  EXPECT_EQ(passes, 0);
  timers_.Advance(1);
  EXPECT_EQ(processes_.snapshots, 1) << "one snapshot per pass";
  // The probe is out: the pass has not ended and the timer waits for it,
  // while the window thread is free.
  EXPECT_TRUE(watch_.probing());
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(watch_.timer().Interval(), 0);
  timers_.Advance(60000);
  EXPECT_EQ(processes_.snapshots, 1) << "no pass starts while one runs";
  workers_.RunAll();
  EXPECT_EQ(passes, 0) << "the report comes through the window thread";
  window_.RunPending();
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(watch_.probing());
  EXPECT_EQ(watch_.timer().Interval(), 5000);
  timers_.Advance(4999);
  EXPECT_EQ(processes_.snapshots, 1);
  timers_.Advance(1);
  EXPECT_EQ(processes_.snapshots, 2);
}

TEST_F(HealthWatchTest, ASiteThatLeavesProbesUnansweredIsRestartedAsHung) {
  // clang-format off
  struct Case { const char* name; const char* setting; std::vector<bool> answers;
                int restarted_after; };
  const Case cases[] = {
      {"default: three passes in a row", nullptr, {false, false, false}, 3},
      {"an answer starts the count anew", nullptr, {false, false, true, false, false, false}, 6},
      {"one pass is enough when set so", "1", {false}, 1},
      {"answers never restart", nullptr, {true, true, true, true}, 0},
      {"0 switches the probe off", "0", {false, false, false, false}, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    sites_.clear();
    processes_.table.clear();
    processes_.started.clear();
    balloons_.shown.clear();
    probe_.asked.clear();
    platform::DeleteFile(paths_.Websys());
    if (c.setting != nullptr) SetProbeFailures(c.setting);
    AddSite("A", SiteStatus::kRunning, 8080);
    Run("A");
    int restarted_at = 0;
    for (size_t pass = 0; pass < c.answers.size(); ++pass) {
      probe_.answering = c.answers[pass] ? std::vector<int>{8080} : std::vector<int>{};
      Pass();
      if (restarted_at == 0 && !processes_.started.empty()) restarted_at = static_cast<int>(pass) + 1;
    }
    EXPECT_EQ(restarted_at, c.restarted_after) << c.name;
    EXPECT_EQ(probe_.asked.empty(), std::string(c.setting ? c.setting : "") == "0") << c.name;
    if (c.restarted_after == 0) continue;
    EXPECT_EQ(sites_[0].status, SiteStatus::kRunning) << c.name;
    EXPECT_EQ(sites_[0].unanswered_probes, 0) << c.name;
    std::vector<Balloon> expected = {
        {std::string(text::kRecoveredTitle),
         std::string(text::kBalloonServer) + "NA (A)" + std::string(text::kRecoveredText),
         platform::MessageIcon::kInformation, 15000}};
    EXPECT_EQ(balloons_.shown, expected) << c.name;
  }
}

TEST_F(HealthWatchTest, OnlyHealthyWatchedSitesWithAPortAreProbed) {
  AddSite("OPEN", SiteStatus::kRunning, 8081);
  AddSite("SHUT", SiteStatus::kClosed, 8082);
  AddSite("GONE", SiteStatus::kRunning, 8083);  // restarted this pass instead
  AddSite("FAULT", SiteStatus::kFault, 8084);   // runs, started by hand
  AddSite("ZERO", SiteStatus::kFault, 0);
  Run("OPEN");
  Run("SHUT");
  Run("FAULT");
  watch_.RunPass();
  workers_.RunAll();
  ASSERT_EQ(probe_.asked.size(), 1u) << "one probe round per pass";
  EXPECT_EQ(probe_.asked[0], (std::vector<int>{8081, 8084}));
  EXPECT_EQ(probe_.timeout_ms, 2000);
  window_.RunPending();
  EXPECT_EQ(sites_[0].unanswered_probes, 1);
  EXPECT_EQ(sites_[3].unanswered_probes, 1);
}

TEST_F(HealthWatchTest, EachProbeCarriesTheTokenItsSiteWasLaunchedWith) {
  AddSite("A", SiteStatus::kRunning, 8081);
  AddSite("B", SiteStatus::kRunning, 8082);  // started outside the monitor: no token
  ASSERT_TRUE(instances_.Launch(sites_[0], false));
  Run("B");
  probe_.answering = {8081, 8082};
  Pass();
  const std::string token = ReadProbeToken(paths_.InstanceFolder("A"));
  ASSERT_TRUE(IsProbeToken(token));
  ASSERT_EQ(probe_.tokens.size(), 1u);
  EXPECT_EQ(probe_.tokens[0], (std::vector<std::string>{token, ""}));

  // A relaunch makes a new token, and the next probe carries it.
  ASSERT_TRUE(instances_.Launch(sites_[0], false));
  Pass();
  ASSERT_EQ(probe_.tokens.size(), 2u);
  EXPECT_NE(probe_.tokens[1][0], token);
  EXPECT_EQ(probe_.tokens[1][0], ReadProbeToken(paths_.InstanceFolder("A")));
}

// Each site is asked on an address it listens on, read from its Address as
// the site reads it: the instance folder's Global.ini, else the monitor
// directory's.
TEST_F(HealthWatchTest, EachProbeAsksAnAddressItsSiteListensOn) {
  platform::WriteFile(paths_.File("Global.ini"), "[General]\nAddress=::1\n");
  const struct {
    const char* id;
    const char* global;  // the instance folder's Global.ini; none when null
    const char* asked;
  } cases[] = {
      {"INHERITS", nullptr, "::1"},
      {"NOKEY", "[General]\nGzipMax=1\n", "::1"},
      {"EVERY", "[General]\nAddress=\n", "127.0.0.1"},
      {"BOTH", "[General]\nAddress=[::1], 127.0.0.1\n", "127.0.0.1"},
      {"LOOPBACK6", "[General]\nAddress=192.0.2.7,[::1]\n", "::1"},
      {"ALL6", "[General]\nAddress=::\n", "::1"},
      {"FIRST", "[General]\nAddress=192.0.2.7, 2001:db8::7\n", "192.0.2.7"},
      {"UNREAD", "[General]\nAddress=localhost\n", "127.0.0.1"},
  };
  int port = 8081;
  for (const auto& c : cases) {
    AddSite(c.id, SiteStatus::kRunning, port++);
    Run(c.id);
    platform::CreateDirectory(dir_.path() + "/Pool");
    platform::CreateDirectory(paths_.InstanceFolder(c.id));
    if (c.global) platform::WriteFile(paths_.InstanceFolder(c.id) + "/Global.ini", c.global);
  }
  Pass();
  ASSERT_EQ(probe_.addresses.size(), 1u);
  ASSERT_EQ(probe_.addresses[0].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(platform::IpAddressText(probe_.addresses[0][i]), cases[i].asked) << cases[i].id;
}

TEST_F(HealthWatchTest, ASiteChangedWhileItsProbeIsOutIsNotJudged) {
  SetProbeFailures("1");
  // clang-format off
  struct Case { const char* name; std::function<void(SiteTable&)> change; };
  const Case cases[] = {
      {"stopped", [](SiteTable& sites) { sites[0].status = SiteStatus::kClosed; }},
      {"deleted", [](SiteTable& sites) { sites.erase(sites.begin()); }},
      {"moved to another port", [](SiteTable& sites) { sites[0].port = 9000; }},
  };
  // clang-format on
  for (const Case& c : cases) {
    sites_.clear();
    processes_.started.clear();
    AddSite("A", SiteStatus::kRunning, 8080);
    Run("A");
    watch_.RunPass();
    workers_.RunAll();
    c.change(sites_);
    window_.RunPending();
    EXPECT_TRUE(processes_.started.empty()) << c.name;
    EXPECT_FALSE(watch_.probing()) << c.name;
  }
}

TEST_F(HealthWatchTest, AReportAfterTheStopIsDropped) {
  SetProbeFailures("1");
  AddSite("A", SiteStatus::kRunning, 8080);
  Run("A");
  int passes = 0;
  watch_.after_pass = [&] { ++passes; };
  watch_.RunPass();
  watch_.Stop();
  workers_.RunAll();
  EXPECT_EQ(window_.RunPending(), 0) << "nothing is posted once stopped";
  EXPECT_TRUE(processes_.started.empty());
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(watch_.timer().Interval(), 0);
}

TEST_F(HealthWatchTest, TheIntervalBoxAcceptsOneToThreeThousandSixHundred) {
  watch_.Start(5);
  // clang-format off
  struct Case { std::optional<std::string> answer; int interval; bool refused; };
  const Case cases[] = {
      {std::nullopt, 5, false},
      {"3600", 3600, false},
      {"0", 3600, true},
      {"3601", 3600, true},
      {"abc", 3600, true},
      {"12 seconds", 12, false},
      {" 7", 12, true},
      {"+7", 12, true},
      {"-7", 12, true},
      {"007", 7, false},
      {"1", 1, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    dialogs_.shown.clear();
    dialogs_.texts.push_back(c.answer);
    watch_.AskInterval();
    EXPECT_EQ(watch_.check_interval(), c.interval);
    EXPECT_EQ(watch_.timer().Interval(), c.interval * 1000);
    ASSERT_EQ(dialogs_.shown.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(dialogs_.shown[0].title, text::kIntervalTitle);
      EXPECT_EQ(dialogs_.shown[0].text, text::kIntervalInvalid);
      EXPECT_EQ(dialogs_.shown[0].icon, platform::MessageIcon::kError);
    }
  }
  EXPECT_EQ(ReadCheckInterval(paths_), 1);
  EXPECT_EQ(dialogs_.prompts[1],
            std::string(text::kIntervalTitle) + "|" + std::string(text::kIntervalPrompt) + "5|5");
}

}  // namespace
}  // namespace zelmor::monitor
