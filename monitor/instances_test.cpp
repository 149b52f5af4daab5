#include "monitor/instances.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/probe_token.h"
#include "monitor/test_fakes.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using testing::FakeClock;
using testing::FakeProcesses;
using testing::FakeTimers;

// A monitor directory with a server program to copy; the processes, the
// clock and the timers are fakes.
class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::WriteFile(paths_.WebsiteProgram(), "program v1"); }

  SiteRecord Shop() const {
    return {.id = "SHOP", .name = "Shop", .port = 8080, .source = "/srv/shop"};
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{platform::RealPath(dir_.path()).value_or("")};
  FakeProcesses processes_;
  FakeClock clock_;
  FakeTimers timers_;
  InstanceControl instances_{paths_, processes_, clock_, timers_};
};

TEST_F(InstancesTest, LaunchCopiesTheProgramAndStartsItWithFiveArguments) {
  ASSERT_TRUE(instances_.Launch(Shop(), true));
  const std::string folder = dir_.path() + "/Pool/SHOP";
  EXPECT_EQ(platform::ReadFile(folder + "/Web_SHOP"), "program v1");
  ASSERT_EQ(processes_.started.size(), 1u);
  std::vector<std::string> argv = {folder + "/Web_SHOP", "8080", "/srv/shop", dir_.path(), "1"};
  EXPECT_EQ(processes_.started[0].argv, argv);
  EXPECT_EQ(processes_.started[0].working_directory, folder);
  const std::string token = ReadProbeToken(folder);
  EXPECT_TRUE(IsProbeToken(token)) << "the probe's token is there for the instance to read";

  // A relaunch replaces the image and the token and passes the automatic flag.
  platform::WriteFile(paths_.WebsiteProgram(), "program v2");
  ASSERT_TRUE(instances_.Launch(Shop(), false));
  EXPECT_EQ(platform::ReadFile(folder + "/Web_SHOP"), "program v2");
  EXPECT_EQ(processes_.started[1].argv.back(), "0");
  EXPECT_TRUE(IsProbeToken(ReadProbeToken(folder)));
  EXPECT_NE(ReadProbeToken(folder), token);
  EXPECT_EQ(platform::ListDirectory(folder, "*", platform::EntryKind::kAny),
            (std::vector<std::string>{".probe-token", "Web_SHOP"}))
      << "no temporary copy left";
}

TEST_F(InstancesTest, WhatCannotBeLaunchedTouchesNothing) {
  // clang-format off
  struct Case { const char* name; SiteRecord site; };
  const Case cases[] = {
      {"port 0", {.id = "A", .port = 0, .source = "/srv/a"}},
      {"empty source", {.id = "A", .port = 80, .source = ""}},
      {"id that leaves Pool", {.id = "..", .port = 80, .source = "/srv/a"}},
      {"id with a slash", {.id = "a/b", .port = 80, .source = "/srv/a"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_FALSE(instances_.Launch(c.site, true)) << c.name;
  }
  EXPECT_TRUE(processes_.started.empty());
  EXPECT_EQ(processes_.snapshots, 0);
  EXPECT_FALSE(platform::PathExists(dir_.path() + "/Pool"));
}

TEST_F(InstancesTest, StartIsTriedThreeTimes200MsApart) {
  // clang-format off
  struct Case { int failures; bool launched; int slept_ms; };
  const Case cases[] = {{0, true, 0}, {2, true, 400}, {3, false, 400}};
  // clang-format on
  for (const Case& c : cases) {
    processes_.failures_left = c.failures;
    clock_.slept_ms = 0;
    EXPECT_EQ(instances_.Launch(Shop(), false), c.launched) << c.failures;
    EXPECT_EQ(clock_.slept_ms, c.slept_ms) << c.failures;
  }
}

TEST_F(InstancesTest, AFailedCopyFailsTheLaunch) {
  platform::DeleteFile(paths_.WebsiteProgram());
  EXPECT_FALSE(instances_.Launch(Shop(), true));
  EXPECT_TRUE(processes_.started.empty());
}

TEST_F(InstancesTest, StopTouchesOnlyThisDirectorysInstanceOfTheSite) {
  std::string image = dir_.path() + "/Pool/SHOP/Web_SHOP";
  platform::CreateDirectory(dir_.path() + "/Pool");
  platform::CreateDirectory(dir_.path() + "/Pool/SHOP");
  int own = processes_.Add(image);
  int second = processes_.Add(image);
  int foreign_case = processes_.Add(dir_.path() + "/Pool/SHOP/web_shop");
  int other_directory = processes_.Add("/elsewhere/Pool/SHOP/Web_SHOP");
  int other_site = processes_.Add(dir_.path() + "/Pool/SHOP2/Web_SHOP2");
  instances_.Stop(Shop());
  EXPECT_EQ(processes_.terminated, (std::vector<int>{own, second}));
  for (int pid : {foreign_case, other_directory, other_site})
    EXPECT_TRUE(std::any_of(processes_.table.begin(), processes_.table.end(),
                            [pid](const auto& p) { return p.pid == pid; }));
}

TEST_F(InstancesTest, AProcessThatIgnoresTheStopIsKilledASecondLater) {
  std::string image = paths_.InstanceImage("SHOP");
  processes_.obey_terminate = false;
  int hung = processes_.Add(image);
  instances_.Stop(Shop());
  EXPECT_EQ(processes_.terminated, std::vector<int>{hung});
  timers_.Advance(kStopGraceMs - 1);
  EXPECT_TRUE(processes_.killed.empty());
  timers_.Advance(1);
  EXPECT_EQ(processes_.killed, std::vector<int>{hung});

  // A process that ended in time is not killed, and a new instance started
  // meanwhile is not either.
  processes_.obey_terminate = true;
  processes_.Add(image);
  ASSERT_TRUE(instances_.Launch(Shop(), false));
  timers_.Advance(kStopGraceMs * 2);
  EXPECT_EQ(processes_.killed, std::vector<int>{hung});
  EXPECT_TRUE(processes_.Runs(image));
}

TEST_F(InstancesTest, FinishStopsWaitsAboutASecondThenKills) {
  processes_.obey_terminate = false;
  SiteTable sites = {Shop(), {.id = "B", .port = 81, .source = "/b"}};
  int a = processes_.Add(paths_.InstanceImage("SHOP"));
  int b = processes_.Add(paths_.InstanceImage("B"));
  instances_.StopAll(sites);
  EXPECT_EQ(processes_.snapshots, 1) << "one snapshot for all sites";
  EXPECT_EQ(processes_.terminated, (std::vector<int>{a, b}));
  instances_.FinishStops();
  EXPECT_EQ(processes_.killed, (std::vector<int>{a, b}));
  EXPECT_GE(clock_.slept_ms, kStopGraceMs - 20);
  EXPECT_LE(clock_.slept_ms, kStopGraceMs);
}

TEST_F(InstancesTest, AnInstanceFolderReachedThroughALinkIsStillRecognised) {
  std::string real_pool = dir_.path() + "/disk2";
  platform::CreateDirectory(real_pool);
  platform::CreateDirectory(real_pool + "/SHOP");
  ASSERT_EQ(symlink(real_pool.c_str(), (dir_.path() + "/Pool").c_str()), 0);
  // The system names the running program by its resolved path.
  int pid = processes_.Add(real_pool + "/SHOP/Web_SHOP");
  instances_.Stop(Shop());
  EXPECT_EQ(processes_.terminated, std::vector<int>{pid});
}

}  // namespace
}  // namespace zelmor::monitor
