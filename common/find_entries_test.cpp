/*
 * Builds a small fixed tree in a mkdtemp folder and compares FindEntriesRecursive results, in
 * order, against expected paths. Under prefixes each expected path with the root. The table covers
 * ordering, pattern lists, kinds and rejected roots. Separate tests cover roots that are too short
 * and symbolic links that point out of the tree or back into it.
 */
#include "common/find_entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/files.h"

namespace zelmor {
namespace {

using platform::EntryKind;

// A small tree:
//   a/x.txt  a/b/y.txt  a/b/c/z.log  a/b/deep/  a/w.log  a/e/  top.txt
class FindEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/find_entries_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* folder : {"/a", "/a/b", "/a/b/c", "/a/b/deep", "/a/e"})
      ASSERT_TRUE(platform::CreateDirectory(root_ + folder));
    for (const char* file : {"/a/x.txt", "/a/b/y.txt", "/a/b/c/z.log", "/a/w.log", "/top.txt"})
      ASSERT_TRUE(platform::WriteFile(root_ + file, "x"));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Takes the list by value and returns it with every entry prefixed by the temporary root.
  std::vector<std::string> Under(std::vector<std::string> relative) {
    for (std::string& path : relative) path = root_ + path;
    return relative;
  }
  std::string root_;
};

TEST_F(FindEntriesTest, BreadthFirstParentsBeforeChildren) {
  struct Case {
    std::string name;
    std::string root;  // below the test root
    std::string patterns;
    EntryKind kind;
    std::vector<std::string> expected;
  };
  // "no patterns means every file" expects w.log before x.txt because entries within one folder
  // come by name. "patterns in their order" takes x.txt from *.txt and then w.log from *.log, and
  // x* finds x.txt again, which is dropped. top.txt lies above /a and never appears. "missing
  // root" yields nothing, without error, for any kind.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "files of a before files of a/b", .root = "/a", .patterns = "*.txt",
       .kind = EntryKind::kFiles, .expected = {"/a/x.txt", "/a/b/y.txt"}},
      {.name = "no patterns means every file", .root = "/a", .patterns = "",
       .kind = EntryKind::kFiles,
       .expected = {"/a/w.log", "/a/x.txt", "/a/b/y.txt", "/a/b/c/z.log"}},
      {.name = "folders", .root = "/a", .patterns = "*", .kind = EntryKind::kDirectories,
       .expected = {"/a/b", "/a/e", "/a/b/c", "/a/b/deep"}},
      {.name = "patterns in their order, each entry once", .root = "/a",
       .patterns = "*.txt;*.log;x*", .kind = EntryKind::kFiles,
       .expected = {"/a/x.txt", "/a/w.log", "/a/b/y.txt", "/a/b/c/z.log"}},
      {.name = "empty pieces are no patterns", .root = "/a", .patterns = ";*.log;",
       .kind = EntryKind::kFiles, .expected = {"/a/w.log", "/a/b/c/z.log"}},
      {.name = "folder patterns", .root = "/a", .patterns = "d*",
       .kind = EntryKind::kDirectories, .expected = {"/a/b/deep"}},
      {.name = "backslashes in the root", .root = "\\a\\b", .patterns = "*",
       .kind = EntryKind::kFiles, .expected = {"/a/b/y.txt", "/a/b/c/z.log"}},
      {.name = "root ending in slash", .root = "/a/", .patterns = "*",
       .kind = EntryKind::kFiles, .expected = {}},
      {.name = "root ending in backslash", .root = "/a\\", .patterns = "*",
       .kind = EntryKind::kFiles, .expected = {}},
      {.name = "missing root", .root = "/none", .patterns = "*", .kind = EntryKind::kAny,
       .expected = {}},
      // clang-format on
  };
  // Roots are built by appending to the temporary root, so "\\a\\b" mixes "/" and backslashes, and
  // the whole root is normalised.
  for (const Case& c : cases) {
    EXPECT_EQ(FindEntriesRecursive(root_ + c.root, c.patterns, c.kind), Under(c.expected))
        << c.name;
  }
}

// "" has size 0, and "/" and "." have size 1, so all three stop at the size check before any
// folder is listed.
TEST_F(FindEntriesTest, ShortRootsGiveNothing) {
  EXPECT_TRUE(FindEntriesRecursive("", "*", EntryKind::kAny).empty());
  EXPECT_TRUE(FindEntriesRecursive("/", "*", EntryKind::kAny).empty());
  EXPECT_TRUE(FindEntriesRecursive(".", "*", EntryKind::kAny).empty());
}

TEST_F(FindEntriesTest, LinksAreListedButNeverEntered) {
  ASSERT_TRUE(platform::CreateDirectory(root_ + "/outside"));
  ASSERT_TRUE(platform::WriteFile(root_ + "/outside/secret.txt", "x"));
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (root_ + "/a/e/out").c_str()), 0);
  // One link leads out of the tree to a folder holding a .txt file; the other leads from /a/b back
  // to /a and would loop if it were followed.
  ASSERT_EQ(symlink((root_ + "/a").c_str(), (root_ + "/a/b/loop").c_str()), 0);

  // secret.txt is missing and nothing repeats, because neither link is entered.
  EXPECT_EQ(FindEntriesRecursive(root_ + "/a", "*.txt", EntryKind::kFiles),
            Under({"/a/x.txt", "/a/b/y.txt"}));
  // The links are still listed as folders. loop appears among /a/b's entries after c and deep, and
  // out is listed when /a/e is reached. Neither adds anything below itself.
  EXPECT_EQ(FindEntriesRecursive(root_ + "/a", "*", EntryKind::kDirectories),
            Under({"/a/b", "/a/e", "/a/b/c", "/a/b/deep", "/a/b/loop", "/a/e/out"}));
}

}  // namespace
}  // namespace zelmor
