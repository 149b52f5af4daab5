#include "website/operations/heartbeat.h"

#include <gtest/gtest.h>

#include "platform/files.h"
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

}  // namespace
}  // namespace zelmor
