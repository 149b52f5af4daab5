#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/registry.h"
#include "monitor/test_fakes.h"
#include "monitor/test_monitor.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "platform/system/instance_lock.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using platform::MessageAnswer;
using testing::FakeClock;
using testing::FakeProcesses;
using testing::FakeTimers;
using testing::HeldWorkers;
using testing::QueuedWindowThread;
using testing::RecordedBalloons;
using testing::RecordedWindows;
using testing::MonitorTest;
using testing::ScriptedDialogs;

TEST_F(MonitorTest, AFirstStartInAnEmptyDirectoryShowsTheDefaultSiteAndSavesItAtExit) {
  platform::WriteFile(paths_.Websys(), "[General]\r\nAutoRunSys=1\r\n");
  platform::WriteFile(dir_.path() + "/autostart/" + AutostartEntryName(), "old entry");
  Monitor& monitor = Make();
  monitor.Start();
  ASSERT_EQ(monitor.sites().size(), 1u);
  EXPECT_EQ(monitor.sites()[0].id, "WEBSRV01");
  EXPECT_EQ(RowOf(monitor.sites()[0]),
            (SiteRow{"WEBSRV01", std::string(text::kStatusClosed), "NoName", "0", "",
                     std::string(text::kAutoRunOff)}));
  EXPECT_TRUE(windows_.visible);
  EXPECT_FALSE(AutostartEntryExists()) << "removed even with AutoRunSys on";
  EXPECT_FALSE(platform::PathExists(paths_.WebList())) << "nothing written before the exit";
  EXPECT_EQ(monitor.panel().address_label(), "IP 1 / 1");

  monitor.Exit();
  EXPECT_EQ(platform::ReadFile(paths_.WebList()),
            "[WEBSRV01]\r\nName=\"NoName\"\r\nPort=0\r\nSource=\"\"\r\nAutoRun=0\r\n"
            "[List]\r\nRun=\"WEBSRV01,\"\r\n");
  EXPECT_EQ(windows_.calls,
            (std::vector<std::string>{"tray", "show", "untray", "close dialogs", "quit"}));
}

TEST_F(MonitorTest, AnExitBeforeTheStartLeavesTheRegistryAlone) {
  platform::WriteFile(paths_.WebList(), "[List]\r\nRun=A\r\n");
  Monitor& monitor = Make();
  monitor.Exit();
  EXPECT_TRUE(windows_.quit);
  EXPECT_EQ(platform::ReadFile(paths_.WebList()), "[List]\r\nRun=A\r\n");
}

TEST_F(MonitorTest, StartLaunchesAutoRunSitesOnlyWhenAutoRunSrvIsOn) {
  platform::WriteFile(paths_.WebList(),
                      "[List]\r\nRun=A,B,C\r\n"
                      "[A]\r\nPort=81\r\nSource=" + dir_.path() + "\r\nAutoRun=1\r\n"
                      "[B]\r\nPort=82\r\nSource=" + dir_.path() + "\r\n"
                      "[C]\r\nPort=0\r\nSource=" + dir_.path() + "\r\nAutoRun=1\r\n");
  for (bool auto_run_srv : {false, true}) {
    processes_.started.clear();
    platform::WriteFile(paths_.Websys(), std::string("[General]\r\nAutoRunSrv=") +
                                             (auto_run_srv ? "1" : "0") + "\r\n");
    Monitor& monitor = Make();
    monitor.Start();
    std::vector<SiteStatus> statuses;
    for (const SiteRecord& site : monitor.sites()) statuses.push_back(site.status);
    if (auto_run_srv) {
      EXPECT_EQ(statuses, (std::vector<SiteStatus>{SiteStatus::kRunning, SiteStatus::kClosed,
                                                   SiteStatus::kFault}));
      ASSERT_EQ(processes_.started.size(), 1u);
      EXPECT_EQ(processes_.started[0].argv.back(), "0");
    } else {
      EXPECT_EQ(statuses, std::vector<SiteStatus>(3, SiteStatus::kClosed));
      EXPECT_TRUE(processes_.started.empty());
    }
  }
}

TEST_F(MonitorTest, WithAutoRunSysAndSitesTheMonitorStartsInTheTray) {
  platform::WriteFile(paths_.WebList(), "[List]\r\nRun=A\r\n");
  platform::WriteFile(paths_.Websys(), "[General]\r\nAutoRunSys=1\r\nCheckInterval=3601\r\n");
  Monitor& monitor = Make();
  monitor.Start();
  EXPECT_FALSE(windows_.visible);
  EXPECT_TRUE(windows_.tray);
  EXPECT_TRUE(AutostartEntryExists());
  EXPECT_EQ(monitor.health().timer().Interval(), 5000);
  EXPECT_EQ(monitor.cache().start_timer().Interval(), 5000);
  // Never shown, so nothing can map it again after the hide.
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"tray", "hide"}));
  EXPECT_EQ(monitor.panel().address_label(), "IP 1 / 1");
}

TEST_F(MonitorTest, TheWindowGetsItsStateOnceAndOnlyHidesWhenTheTrayIconCanBringItBack) {
  // clang-format off
  struct Case { const char* name; bool auto_run_sys; bool sites; bool tray_exists;
                std::vector<std::string> calls; };
  const Case cases[] = {
      {"shown", false, true, true, {"tray", "show"}},
      {"shown without a tray", false, true, false, {"tray", "show"}},
      {"in the tray", true, true, true, {"tray", "hide"}},
      {"no tray: minimised, never hidden", true, true, false, {"tray", "minimize"}},
      {"an empty registry is shown", true, false, false, {"tray", "show"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    windows_ = RecordedWindows();
    windows_.tray_exists = c.tray_exists;
    platform::DeleteFile(paths_.WebList());
    if (c.sites) platform::WriteFile(paths_.WebList(), "[List]\r\nRun=A\r\n");
    platform::WriteFile(paths_.Websys(), std::string("[General]\r\nAutoRunSys=") +
                                             (c.auto_run_sys ? "1" : "0") + "\r\n");
    Monitor& monitor = Make();
    monitor.Start();
    EXPECT_EQ(windows_.calls, c.calls) << c.name;
    monitor_.reset();
  }
}

TEST_F(MonitorTest, TheExitQuestionsStopEverythingOnlyOnYes) {
  platform::WriteFile(paths_.WebList(), "[List]\r\nRun=A\r\n[A]\r\nPort=81\r\nSource=/a\r\n");
  Monitor& monitor = Make();
  monitor.Start();
  monitor.panel().StartSelected({0});
  ASSERT_TRUE(processes_.Runs(paths_.InstanceImage("A")));

  dialogs_.answers = {MessageAnswer::kNo, MessageAnswer::kNo};
  monitor.AskExit();
  monitor.AskRestart();
  EXPECT_FALSE(monitor.exited());
  EXPECT_EQ(dialogs_.shown[0].title, text::kExitTitle);
  EXPECT_EQ(dialogs_.shown[1].title, text::kRestartTitle);
  EXPECT_EQ(dialogs_.shown[1].icon, platform::MessageIcon::kWarning);

  auto lock = platform::InstanceLock::Acquire(paths_.InstanceLockFile());
  ASSERT_NE(lock, nullptr);
  monitor.HoldInstanceLock(std::move(lock));
  dialogs_.answers = {MessageAnswer::kYes};
  size_t started_before = processes_.started.size();
  monitor.AskRestart();
  EXPECT_TRUE(monitor.exited());
  EXPECT_FALSE(processes_.Runs(paths_.InstanceImage("A")));
  EXPECT_TRUE(windows_.quit);
  EXPECT_EQ(workers_.shutdowns, 1);
  ASSERT_EQ(processes_.started.size(), started_before + 1);
  EXPECT_EQ(processes_.started.back().argv, std::vector<std::string>{executable_});
  EXPECT_EQ(platform::InstanceLockHolder(paths_.InstanceLockFile()), -1)
      << "the directory is free for the next monitor";
  EXPECT_NE(platform::ReadFile(paths_.WebList()).value_or("").find("Run=\"A,\""),
            std::string::npos);
}

}  // namespace
}  // namespace zelmor::monitor
