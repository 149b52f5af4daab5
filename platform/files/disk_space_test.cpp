/*
 * Compares QueryDiskSpace with a direct statvfs of a temporary folder. Only the total must match
 * exactly, because free space can change between the two calls. A missing path must give nullopt.
 */
#include "platform/files/disk_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

TEST(DiskSpaceTest, ReportsTheFileSystemOfAPathAndNothingForAMissingOne) {
  zelmor::testing::TempDir dir;
  auto space = QueryDiskSpace(dir.path());
  ASSERT_TRUE(space.has_value());
  struct statvfs info {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &info), 0);
  EXPECT_EQ(space->total_bytes, static_cast<uint64_t>(info.f_blocks) * info.f_frsize);
  EXPECT_LE(space->available_bytes, space->total_bytes);
  EXPECT_FALSE(QueryDiskSpace(dir.path() + "/missing").has_value());
}

}  // namespace
}  // namespace zelmor::platform
