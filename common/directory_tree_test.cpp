/*
 * Runs EnsureDirectoryTree inside a fresh folder that SetUp makes with mkdtemp and TearDown
 * removes, then checks which folders exist afterwards. The rows of the table run in order against
 * the same root, so "below an existing folder" finds /a/b already made by the first row.
 */
#include "common/directory_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/files.h"

namespace zelmor {
namespace {

class DirectoryTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/directory_tree_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root_, ignored);
  }
  std::string root_;
};

TEST_F(DirectoryTreeTest, CreatesEveryMissingFolder) {
  struct Case {
    std::string name;
    std::string path;           // below the root
    std::string expected_tree;  // a folder that must exist afterwards
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "nested, parents missing", .path = "/a/b/c", .expected_tree = "/a/b/c"},
      {.name = "below an existing folder", .path = "/a/b/d", .expected_tree = "/a/b/d"},
      {.name = "backslashes", .path = "\\Pool\\7\\Customers", .expected_tree = "/Pool/7/Customers"},
      {.name = "mixed and doubled separators", .path = "/x\\\\y//z/", .expected_tree = "/x/y/z"},
      {.name = "chinese names", .path = "/\xd6\xd0\\\xce\xc4",
       .expected_tree = "/\xd6\xd0/\xce\xc4"},
      // clang-format on
  };
  for (const Case& c : cases) {
    EnsureDirectoryTree(root_ + c.path);
    EXPECT_TRUE(platform::IsDirectory(root_ + c.expected_tree)) << c.name;
  }
  // This check goes through std::filesystem rather than the platform layer, with the names spelled
  // as the bytes on this line.
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/\xe4\xb8\xad/\xe6\x96\x87"));
}

TEST_F(DirectoryTreeTest, ExistingPathIsLeftAlone) {
  ASSERT_TRUE(platform::CreateDirectory(root_ + "/keep"));
  ASSERT_TRUE(platform::WriteFile(root_ + "/keep/f.txt", "x"));
  EnsureDirectoryTree(root_ + "/keep");
  // A path naming a file fails both CreateDirectory and IsDirectory. Its parent already exists, so
  // nothing changes, and the file keeps its content.
  EnsureDirectoryTree(root_ + "/keep/f.txt");
  EXPECT_EQ(platform::ReadFile(root_ + "/keep/f.txt"), "x");
  // The parent here is a file, so neither level can be created.
  EnsureDirectoryTree(root_ + "/keep/f.txt/below");
  EXPECT_FALSE(platform::PathExists(root_ + "/keep/f.txt/below"));
  EnsureDirectoryTree("");
}

TEST_F(DirectoryTreeTest, RelativePathsStayRelative) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  // Without a leading "/" the path stays relative, and the chdir into the root keeps what it
  // creates inside the temporary tree.
  EnsureDirectoryTree("C:/a/b");
  EXPECT_TRUE(platform::IsDirectory(root_ + "/C:/a/b"));
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace
}  // namespace zelmor
