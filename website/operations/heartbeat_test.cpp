#include "website/operations/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor {
namespace {

TEST(HeartbeatTest, WritesNineteenCharactersWithoutLineEnd) {
  testing::TempDir folder;
  WriteHeartbeat(folder.path(), platform::DateTime{2024, 3, 2, 9, 5, 3, 6});
  EXPECT_EQ(platform::ReadFile(folder.File("beat.log")).value_or(""), "2024/03/02 09:05:03");
}

TEST(HeartbeatTest, RewritesTheWholeFile) {
  testing::TempDir folder;
  folder.Write("beat.log", "an older and much longer content");
  WriteHeartbeat(folder.path(), platform::DateTime{2024, 12, 31, 23, 59, 59, 2});
  EXPECT_EQ(platform::ReadFile(folder.File("beat.log")).value_or(""), "2024/12/31 23:59:59");
}

// A reader that looks while beats are written (the monitor, an operator's
// script) sees a whole stamp every time, never an empty or cut file.
TEST(HeartbeatTest, AReaderNeverSeesAPartialFile) {
  testing::TempDir folder;
  WriteHeartbeat(folder.path(), platform::DateTime{2024, 1, 1, 0, 0, 0, 1});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      WriteHeartbeat(folder.path(), platform::DateTime{2024, 1, 1, 0, i / 60 % 60, i % 60, 1});
    }
    done = true;
  });
  int partial = 0;
  while (!done) {
    if (platform::ReadFile(folder.File("beat.log")).value_or("").size() != 19) ++partial;
  }
  writer.join();
  EXPECT_EQ(partial, 0);
}

}  // namespace
}  // namespace zelmor
