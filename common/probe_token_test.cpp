#include "common/probe_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor {
namespace {

TEST(ProbeTokenTest, EveryLaunchWritesAFreshPrivateToken) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteProbeToken(dir.path()));
  const std::string first = ReadProbeToken(dir.path());
  EXPECT_TRUE(IsProbeToken(first)) << first;
  struct stat info {};
  ASSERT_EQ(::stat(dir.File(".probe-token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A temporary file a launch left behind does not stop the next one.
  dir.Write(".probe-token.new", "left over");
  ASSERT_TRUE(WriteProbeToken(dir.path()));
  const std::string second = ReadProbeToken(dir.path());
  EXPECT_TRUE(IsProbeToken(second)) << second;
  EXPECT_NE(second, first);
  EXPECT_FALSE(platform::PathExists(dir.File(".probe-token.new")));
}

TEST(ProbeTokenTest, AFolderThatCannotTakeItKeepsTheOldToken) {
  testing::TempDir dir;
  EXPECT_FALSE(WriteProbeToken(dir.File("missing")));
  EXPECT_EQ(ReadProbeToken(dir.File("missing")), "");
}

TEST(ProbeTokenTest, OnlyAWholeTokenIsReadFromTheFile) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string content;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"a token", token, token},
      {"a line end after it", token + "\n", ""},
      {"upper-case digits", "0123456789ABCDEF0123456789ABCDEF", ""},
      {"one digit short", token.substr(1), ""},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg", ""},
      {"empty", "", ""},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    dir.Write(".probe-token", c.content);
    EXPECT_EQ(ReadProbeToken(dir.path()), c.read) << c.name;
  }
}

TEST(ProbeTokenTest, OnlyTheSameTokenMatches) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string token;
    std::string offered;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"the same", token, token, true},
      {"last digit differs", token, token.substr(0, 31) + "0", false},
      {"first digit differs", token, "1" + token.substr(1), false},
      {"a prefix", token, token.substr(0, 16), false},
      {"longer", token, token + "0", false},
      {"nothing offered", token, "", false},
      {"no token: nothing matches", "", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesProbeToken(c.token, c.offered), c.matches) << c.name;
}

}  // namespace
}  // namespace zelmor
