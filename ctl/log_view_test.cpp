#include "ctl/log_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/files/files.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace zelmor::ctl {
namespace {

class LogViewTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::CreateDirectory(paths_.MonitorLog()); }
  void Append(const std::string& day, const std::string& lines) {
    platform::AppendFile(paths_.MonitorLog() + "/" + day + ".txt", lines);
  }

  testing::TempDir dir_;
  monitor::MonitorPaths paths_{dir_.path()};
};

TEST_F(LogViewTest, ALineIsAboutTheSiteItNames) {
  struct Case {
    const char* line;
    const char* id;
    bool about;
  };
  const Case cases[] = {
      {"2024-03-07 05:09:00 recovery SHOP (Shop): process gone", "SHOP", true},
      {"2024-03-07 05:09:00 recovery SHOP (Shop): process gone", "shop", true},
      {"2024-03-07 05:09:00 site started SHOP (Shop): by recovery", "SHOP", true},
      {"2024-03-07 05:09:00 site started WEBSHOP (x): by recovery", "SHOP", false},
      {"2024-03-07 05:09:00 site started A B (x): by recovery", "A B", true},
      {"2024-03-07 05:09:00 recovery SHOP (Shop): process gone", "Shop", true},
      {"2024-03-07 05:09:00 monitor started: in /srv/SHOP (old)", "SHOP", false},
      {"2024-03-07 05:09:00 cleaning global: by hand, 1 files", "global", false},
      {"short", "SHOP", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LineIsAbout(c.line, c.id), c.about) << c.line << " / " << c.id;
}

TEST_F(LogViewTest, TheLastLinesComeFromAsManyDaysAsItTakes) {
  Append("2024-03-06", "2024-03-06 10:00:00 site started A (a): at start-up\n"
                       "2024-03-06 11:00:00 site started B (b): at start-up\n");
  Append("2024-03-07", "2024-03-07 09:00:00 recovery A (a): process gone\n"
                       "2024-03-07 09:00:00 site started A (a): by recovery\n");
  platform::WriteFile(paths_.MonitorLog() + "/notes.txt", "not a day\n");
  EXPECT_EQ(LastLogLines(paths_, std::nullopt, 3),
            (std::vector<std::string>{"2024-03-06 11:00:00 site started B (b): at start-up",
                                      "2024-03-07 09:00:00 recovery A (a): process gone",
                                      "2024-03-07 09:00:00 site started A (a): by recovery"}));
  EXPECT_EQ(LastLogLines(paths_, std::string("A"), 2).front(),
            "2024-03-07 09:00:00 recovery A (a): process gone");
  EXPECT_EQ(LastLogLines(paths_, std::string("B"), 20).size(), 1u);
  EXPECT_TRUE(LastLogLines(paths_, std::nullopt, 0).empty());
  EXPECT_EQ(LastLogLines(paths_, std::nullopt, 100).size(), 4u);
}

TEST_F(LogViewTest, FollowingShowsWhatIsAppendedIntoTheNextDay) {
  Append("2024-03-07", "2024-03-07 23:59:58 old line A (a): x\n");
  std::mutex mutex;
  std::vector<std::string> shown;
  std::atomic<bool> going{true};
  std::atomic<int> looks{0};  // the first look comes after the end was taken
  std::thread follower([&] {
    FollowLog(
        paths_, std::string("A"),
        [&](std::string_view line) {
          std::lock_guard<std::mutex> lock(mutex);
          shown.emplace_back(line);
        },
        [&] {
          ++looks;
          return going.load();
        });
  });
  EXPECT_TRUE(testing::Eventually(30000, [&] { return looks > 0; }));
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return shown.size();
  };
  // Appended in two pieces: a line shows once it is whole.
  Append("2024-03-07", "2024-03-07 23:59:59 recovery A (a): pro");
  Append("2024-03-07", "cess gone\n2024-03-07 23:59:59 recovery B (b): process gone\n");
  EXPECT_TRUE(testing::Eventually(30000, [&] { return count() == 1; }));
  Append("2024-03-08", "2024-03-08 00:00:01 site started A (a): by recovery\n");
  EXPECT_TRUE(testing::Eventually(30000, [&] { return count() == 2; }));
  going = false;
  follower.join();
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2024-03-07 23:59:59 recovery A (a): process gone",
                       "2024-03-08 00:00:01 site started A (a): by recovery"}));
}

}  // namespace
}  // namespace zelmor::ctl
