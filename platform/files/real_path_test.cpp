/*
 * Checks RealPath on a temporary tree holding a link to a folder with a non-ASCII name, a path
 * through that link with "." and "..", and a missing path.
 */
#include "platform/files/real_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

TEST(RealPath, ResolvesLinksAndDotsAndKeepsProgramText) {
  testing::TempDir dir;
  auto root = RealPath(dir.path());  // /tmp may itself be a link
  ASSERT_TRUE(root);
  std::string folder = dir.File("\xd6\xd0");  // "中"
  ASSERT_TRUE(CreateDirectory(folder));
  ASSERT_EQ(symlink(NativePath(folder).c_str(), NativePath(dir.File("link")).c_str()), 0);
  // clang-format off
  struct Case { std::string path; std::optional<std::string> expected; };
  // The ".." after the link resolves against the link's target, so it lands back in the temporary
  // folder and both cases name the same folder.
  const Case cases[] = {
      {dir.File("link"), *root + "/\xd6\xd0"},
      {dir.File("link/../\xd6\xd0/."), *root + "/\xd6\xd0"},
      {dir.File("missing/x"), std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(RealPath(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace zelmor::platform
