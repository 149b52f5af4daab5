#include "monitor/health_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "monitor/registry.h"
#include "monitor/test_fakes.h"
#include "monitor/texts.h"
#include "platform/files.h"
#include "platform/ini_profile.h"
#include "platform/real_path.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using testing::FakeClock;
using testing::FakeProcesses;
using testing::FakeTimers;
using testing::RecordedBalloons;
using testing::ScriptedDialogs;

class HealthWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::WriteFile(paths_.WebsiteProgram(), "program"); }

  SiteRecord& AddSite(std::string id, SiteStatus status) {
    sites_.push_back({.id = id, .name = "N" + id, .port = 80, .source = "/srv", .status = status});
    return sites_.back();
  }
  // Writes beat.log and sets the fake clock `age` seconds after its time.
  void Beat(const std::string& id, int64_t age) {
    platform::CreateDirectory(dir_.path() + "/Pool");
    platform::CreateDirectory(paths_.InstanceFolder(id));
    platform::WriteFile(paths_.Heartbeat(id), "2024/03/07 05:09:00");
    clock_.now = platform::LastWriteTime(paths_.Heartbeat(id))->seconds + age;
  }
  void Run(const std::string& id) { processes_.Add(paths_.InstanceImage(id)); }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{platform::RealPath(dir_.path()).value_or("")};
  SiteTable sites_;
  FakeProcesses processes_;
  FakeClock clock_;
  FakeTimers timers_;
  RecordedBalloons balloons_;
  ScriptedDialogs dialogs_;
  InstanceControl instances_{paths_, processes_, clock_, timers_};
  HealthWatch watch_{
      paths_, sites_, instances_, {processes_, clock_, timers_, balloons_, dialogs_}};
};

TEST_F(HealthWatchTest, RestartsHungAndVanishedInstancesOnly) {
  // clang-format off
  struct Case { const char* name; bool beat; int64_t age; bool runs; bool restarted; };
  const Case cases[] = {
      {"fresh and running", true, 10, true, false},
      {"59 s old is not stale", true, 59, true, false},
      {"60 s old is not stale", true, 60, true, false},
      {"61 s old is stale", true, 61, true, true},
      {"heartbeat in the future", true, -3600, true, false},
      {"fresh but gone", true, 5, false, true},
      {"no heartbeat, running", false, 0, true, false},
      {"no heartbeat, gone", false, 0, false, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    sites_.clear();
    processes_.table.clear();
    processes_.started.clear();
    processes_.terminated.clear();
    platform::RemoveDirectoryTree(dir_.path() + "/Pool");
    AddSite("SHOP", SiteStatus::kRunning);
    if (c.beat) Beat("SHOP", c.age);
    if (c.runs) Run("SHOP");
    watch_.RunPass();
    EXPECT_EQ(processes_.started.size(), c.restarted ? 1u : 0u) << c.name;
    // A stale instance that still runs is told to end before the new one starts.
    EXPECT_EQ(processes_.terminated.size(), c.restarted && c.runs ? 1u : 0u) << c.name;
    if (c.restarted) {
      EXPECT_EQ(processes_.started[0].argv.back(), "0") << c.name;
    }
  }
}

TEST_F(HealthWatchTest, ClosedSitesAreIgnoredAndHealthyFaultsKeepTheirStatus) {
  AddSite("A", SiteStatus::kClosed);          // gone, but closed
  AddSite("B", SiteStatus::kFault);           // healthy, started by hand
  AddSite("C", SiteStatus::kRunning);         // gone
  AddSite("D", SiteStatus::kFault).port = 0;  // cannot be launched
  Run("B");
  processes_.Add(dir_.path() + "/Pool/C/web_c");  // another name: not C's instance
  watch_.RunPass();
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
  watch_.RunPass();
  EXPECT_EQ(balloons_.shown.size(), 3u);
}

TEST_F(HealthWatchTest, PassesRunOneIntervalAfterTheEndOfTheLastOne) {
  AddSite("A", SiteStatus::kRunning);
  Run("A");
  int passes = 0;
  watch_.after_pass = [&] { ++passes; };
  watch_.Start(5);
  timers_.Advance(4999);
  EXPECT_EQ(passes, 0);
  timers_.Advance(1);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(processes_.snapshots, 1) << "one snapshot per pass";
  EXPECT_EQ(watch_.timer().Interval(), 5000);
  timers_.Advance(10000);
  EXPECT_EQ(passes, 3);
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
