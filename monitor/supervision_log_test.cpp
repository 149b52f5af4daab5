#include "monitor/supervision_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/test_fakes.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

class SupervisionLogTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.SetLocal(2024, 3, 7, 5, 9, 0); }
  std::string Day(const std::string& day) {
    return platform::ReadFile(paths_.MonitorLog() + "/" + day + ".txt").value_or("<none>");
  }
  std::vector<std::string> Days() {
    return platform::ListDirectory(paths_.MonitorLog(), "*", platform::EntryKind::kFiles);
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{dir_.path()};
  testing::FakeClock clock_;
  testing::FakeTimers timers_;
  SupervisionLog log_{paths_, clock_, timers_};
};

TEST_F(SupervisionLogTest, OneLinePerEventInTheDayFileInUtf8) {
  SiteRecord shop{.id = "SHOP", .name = "\xc9\xcc\xb5\xea"};  // "商店"
  log_.Write("monitor started", nullptr, "in /srv");
  log_.Write("recovery", &shop, "process gone");
  log_.Launched(shop, false, "by recovery", "the copy of the server program failed: No space");
  log_.Launched(shop, true, "by the operator", "");
  clock_.SetLocal(2024, 3, 8, 0, 0, 1);
  log_.Write("monitor exiting", nullptr, "");
  EXPECT_EQ(Day("2024-03-07"),
            "2024-03-07 05:09:00 monitor started: in /srv\n"
            "2024-03-07 05:09:00 recovery SHOP (商店): process gone\n"
            "2024-03-07 05:09:00 start failed SHOP (商店): by recovery, the copy of the server "
            "program failed: No space\n"
            "2024-03-07 05:09:00 site started SHOP (商店): by the operator\n");
  EXPECT_EQ(Day("2024-03-08"), "2024-03-08 00:00:01 monitor exiting\n");
}

TEST_F(SupervisionLogTest, DaysPastKeepingGoAtStartAndAfterEachMidnight) {
  // clang-format off
  struct Case { const char* setting; std::vector<std::string> left; };
  const Case cases[] = {
      {nullptr, {"2024-02-07.txt", "2024-03-06.txt", "2024-03-07.txt", "notes.txt"}},  // 30 days
      {"1", {"2024-03-07.txt", "notes.txt"}},
      {"2", {"2024-03-06.txt", "2024-03-07.txt", "notes.txt"}},
      {"0", {"2023-12-31.txt", "2024-02-06.txt", "2024-02-07.txt", "2024-03-06.txt",
             "2024-03-07.txt", "notes.txt"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    platform::RemoveDirectoryTree(paths_.MonitorLog());
    platform::CreateDirectory(paths_.MonitorLog());
    for (const char* name : {"2023-12-31.txt", "2024-02-06.txt", "2024-02-07.txt",
                             "2024-03-06.txt", "2024-03-07.txt", "notes.txt"})
      platform::WriteFile(paths_.MonitorLog() + "/" + name, "x");
    platform::DeleteFile(paths_.Websys());
    if (c.setting != nullptr)
      platform::WriteFile(paths_.Websys(), std::string("[General]\r\nMonitorLogDays=") + c.setting);
    clock_.SetLocal(2024, 3, 7, 5, 9, 0);
    log_.Start();
    EXPECT_EQ(Days(), c.left) << (c.setting ? c.setting : "default");
  }
  // The timer runs a second after the next midnight, and then daily.
  platform::WriteFile(paths_.Websys(), "[General]\r\nMonitorLogDays=1");
  clock_.SetLocal(2024, 3, 7, 23, 59, 0);
  log_.Start();
  clock_.SetLocal(2024, 3, 8, 0, 0, 1);
  timers_.Advance(60999);
  EXPECT_EQ(Days(), (std::vector<std::string>{"2024-03-07.txt", "notes.txt"}));
  timers_.Advance(1);
  EXPECT_EQ(Days(), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(timers_.count(), 1u);
}

TEST_F(SupervisionLogTest, AWriteThatFailsIsDroppedAndTheNextOneWorks) {
  platform::WriteFile(paths_.MonitorLog(), "a file where the folder should be");
  log_.Write("monitor started", nullptr, "");  // nowhere to go: dropped
  platform::DeleteFile(paths_.MonitorLog());
  log_.Write("monitor exiting", nullptr, "");
  EXPECT_EQ(Day("2024-03-07"), "2024-03-07 05:09:00 monitor exiting\n");
}

}  // namespace
}  // namespace zelmor::monitor
