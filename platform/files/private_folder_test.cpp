#include "platform/files/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777;
}

TEST(PrivateFolderTest, NewAndOpenFoldersEndUpPrivate) {
  struct Case {
    std::string name;
    int existing_mode;  // -1: the folder is made here
    mode_t expected;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "made here", .existing_mode = -1, .expected = 0700},
      {.name = "made by a plain mkdir", .existing_mode = 0755, .expected = 0750},
      {.name = "open to all", .existing_mode = 0777, .expected = 0750},
      {.name = "already private", .existing_mode = 0700, .expected = 0700},
      {.name = "group may read", .existing_mode = 0750, .expected = 0750},
      // clang-format on
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.File(c.name);
    if (c.existing_mode >= 0) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    EXPECT_TRUE(MakePrivateFolder(folder));
    EXPECT_EQ(ModeOf(folder), c.expected);
  }
}

TEST(PrivateFolderTest, AFileOrAMissingParentIsNoFolder) {
  testing::TempDir dir;
  EXPECT_FALSE(MakePrivateFolder(dir.Write("file", "x")));
  EXPECT_FALSE(MakePrivateFolder(dir.File("missing/child")));
}

// A spool folder is made in one step; whether it was made now tells the
// spool that it is empty, so a folder already there must say kExists.
TEST(PrivateFolderTest, CreatingSaysWhetherTheFolderIsNew) {
  testing::TempDir dir;
  const std::string folder = dir.File("spool");
  EXPECT_EQ(CreatePrivateFolder(folder), NewFile::kCreated);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(CreatePrivateFolder(folder), NewFile::kExists);
  EXPECT_EQ(CreatePrivateFolder(dir.Write("file", "x")), NewFile::kExists);
  EXPECT_EQ(CreatePrivateFolder(dir.File("missing/child")), NewFile::kFailed);
}

}  // namespace
}  // namespace zelmor::platform
