#include "monitor/cache_window.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/registry.h"
#include "monitor/test_fakes.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "platform/formats/ini_profile.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using testing::FakeClock;
using testing::FakeTimers;
using testing::HeldWorkers;
using testing::QueuedWindowThread;
using testing::ScriptedDialogs;

class CacheWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { sites_ = {{.id = "A", .name = "NA"}, {.id = "B", .name = "NB"}}; }
  std::optional<std::string> Websys(const std::string& key) {
    return platform::ReadProfileValue(paths_.Websys(), "Cache", key);
  }
  void FinishJobs() {
    workers_.RunAll();
    window_.RunPending();
    window_.RunPending();
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{dir_.path()};
  SiteTable sites_;
  FakeClock clock_;
  FakeTimers timers_;
  HeldWorkers workers_;
  QueuedWindowThread window_;
  testing::RecordedBalloons balloons_;
  testing::FakeDisks disks_;
  ScriptedDialogs dialogs_;
  CacheMaintenance cache_{paths_, sites_, {clock_, timers_, workers_, window_, balloons_, disks_}};
  CacheWindow window_controller_{paths_, sites_, cache_, dialogs_};
};

const CacheButton kCleanNow{std::string(text::kCleanNowButton), true};
const CacheButton kPleaseWait{std::string(text::kPleaseWaitButton), false};

TEST_F(CacheWindowTest, OpensWithTheStoredValuesBroughtIntoRange) {
  // clang-format off
  struct Case { std::string websys; CacheSchedules schedules; std::string_view caption; };
  const Case cases[] = {
      {"", {true, 5, false, 720, false, 0, 0}, text::kAutoCleanBox},
      {"ClearAfterStarted=0\r\n", {false, 5, false, 720, false, 0, 0}, text::kAutoCleanBoxInactive},
      {"ClearAfterStarted=0\r\nClearAtTime=1\r\nAtTimeValue1=24\r\nAtTimeValue2=-1\r\n", {false, 5, false, 720, true, 23, 0}, text::kAutoCleanBox},
      {"AfterStartedValue=0\r\nAfterIntervalValue=99999\r\n", {true, 1, false, 20262, false, 0, 0}, text::kAutoCleanBox},
      {"AfterStartedValue=10000\r\nAfterIntervalValue=0\r\n", {true, 9999, false, 1, false, 0, 0}, text::kAutoCleanBox},
  };
  // clang-format on
  for (const Case& c : cases) {
    platform::WriteFile(paths_.Websys(), "[Cache]\r\n" + c.websys);
    window_controller_.Open();
    EXPECT_EQ(window_controller_.schedules, c.schedules) << c.websys;
    EXPECT_EQ(window_controller_.auto_box_caption(), c.caption) << c.websys;
  }
  EXPECT_EQ(window_controller_.site_items(), (std::vector<std::string>{"NA (A)", "NB (B)"}));
  EXPECT_EQ(window_controller_.selected(), 0);
  EXPECT_EQ(window_controller_.global_button(), kCleanNow);
}

TEST_F(CacheWindowTest, TheCaptionRuleFollowsTheScheduleBoxes) {
  window_controller_.Open();
  window_controller_.schedules.after_started = false;
  window_controller_.ScheduleBoxClicked();
  EXPECT_EQ(window_controller_.auto_box_caption(), text::kAutoCleanBoxInactive);
  window_controller_.schedules.at_time = true;
  window_controller_.ScheduleBoxClicked();
  EXPECT_EQ(window_controller_.auto_box_caption(), text::kAutoCleanBox);
}

TEST_F(CacheWindowTest, BoxesWriteTheFilesAndResetFallsBackToTheDefaults) {
  window_controller_.Open();
  EXPECT_TRUE(window_controller_.global_auto());
  window_controller_.SetGlobalAuto(false);
  EXPECT_EQ(Websys("AutoGlobalCleaning"), "0");
  window_controller_.ResetGlobalAuto();
  EXPECT_EQ(Websys("AutoGlobalCleaning"), std::nullopt);
  EXPECT_TRUE(window_controller_.global_auto());

  window_controller_.Select(1);
  window_controller_.SetLocalAuto(false);
  EXPECT_EQ(platform::ReadProfileValue(paths_.WebList(), "B", "AutoCleaning"), "0");
  window_controller_.SetDefaultLocal(false);
  EXPECT_EQ(Websys("DefaultLocalCleaning"), "0");
  window_controller_.SetLocalAuto(true);
  window_controller_.ResetLocalAuto();
  EXPECT_EQ(platform::ReadProfileValue(paths_.WebList(), "B", "AutoCleaning"), std::nullopt);
  EXPECT_FALSE(window_controller_.local_auto()) << "falls back to the default box";
  window_controller_.SetDefaultLocal(true);
  EXPECT_TRUE(window_controller_.local_auto());
  EXPECT_EQ(sites_[1].clean_state, kCleanNeverRun) << "the running state waits for a restart";
}

TEST_F(CacheWindowTest, CleanNowStartsAJobOrSaysItIsBusy) {
  window_controller_.Open();
  window_controller_.CleanGlobalNow();
  EXPECT_EQ(window_controller_.global_button(), kPleaseWait);
  EXPECT_GT(cache_.global_state(), 0);
  window_controller_.CleanGlobalNow();
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0],
            (platform::MessageRequest{.title = std::string(text::kGlobalCacheTitle),
                                      .text = std::string(text::kCacheBusyText)}));

  window_controller_.Select(1);
  window_controller_.CleanLocalNow();
  EXPECT_EQ(window_controller_.local_button(), kPleaseWait);
  window_controller_.CleanLocalNow();
  EXPECT_EQ(dialogs_.shown.at(1).title, "NB" + std::string(text::kLocalCacheTitleSuffix));
  window_controller_.Select(0);
  EXPECT_EQ(window_controller_.local_button(), kCleanNow);
  window_controller_.Select(1);
  EXPECT_EQ(window_controller_.local_button(), kPleaseWait);

  cache_.job_ended = [this] { window_controller_.JobEnded(); };
  FinishJobs();
  EXPECT_EQ(window_controller_.global_button(), kCleanNow);
  EXPECT_EQ(window_controller_.local_button(), kCleanNow);
  EXPECT_EQ(sites_[1].clean_state, kCleanFinished);
}

TEST_F(CacheWindowTest, SaveChangesStoresValuesAndAppliesTheSchedules) {
  platform::WriteFile(paths_.Websys(), "[Cache]\r\nClearAfterStarted=1\r\n");
  cache_.StartSchedules();
  ASSERT_GT(cache_.start_timer().Interval(), 0);
  window_controller_.Open();
  // clang-format off
  struct Case { CacheSchedules entered; CacheSchedules stored; int interval_ms; int clock_ms; };
  const Case cases[] = {
      {{true, 0, true, 0, true, 24, 60}, {true, 9999, true, 20262, true, 23, 59}, 20262 * 60000, 25000},
      {{false, 10000, true, 20263, false, -1, -1}, {false, 9999, true, 20262, false, 23, 59}, 20262 * 60000, 0},
      {{true, 30, false, 60, true, 3, 0}, {true, 30, false, 60, true, 3, 0}, 0, 25000},
  };
  // clang-format on
  for (const Case& c : cases) {
    dialogs_.shown.clear();
    window_controller_.schedules = c.entered;
    window_controller_.SaveChanges();
    EXPECT_EQ(window_controller_.schedules, c.stored);
    EXPECT_EQ(Websys("AfterStartedValue"), std::to_string(c.stored.delay_seconds));
    EXPECT_EQ(Websys("AfterIntervalValue"), std::to_string(c.stored.interval_minutes));
    EXPECT_EQ(Websys("AtTimeValue1"), std::to_string(c.stored.hour));
    EXPECT_EQ(Websys("AtTimeValue2"), std::to_string(c.stored.minute));
    EXPECT_EQ(Websys("ClearAfterStarted"), c.stored.after_started ? "1" : "0");
    EXPECT_EQ(cache_.start_timer().Interval(), 0) << "the post-start run is dropped";
    EXPECT_EQ(cache_.interval_timer().Interval(), c.interval_ms);
    EXPECT_EQ(cache_.clock_timer().Interval(), c.clock_ms);
    EXPECT_EQ(cache_.clean_clock().hour, c.stored.hour);
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, platform::kDefaultMessageTitle);
    EXPECT_EQ(dialogs_.shown[0].text,
              std::string(text::kScheduleGroup) + std::string(text::kSavedChangesSuffix));
    EXPECT_EQ(dialogs_.shown[0].icon, platform::MessageIcon::kNone);
  }
}

}  // namespace
}  // namespace zelmor::monitor
