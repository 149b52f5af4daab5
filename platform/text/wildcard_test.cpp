#include "platform/text/wildcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor::platform {
namespace {

TEST(WildcardTest, MatchesWholeNames) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string text;
    bool matches;
  };
  const std::string kZhong = "\xe4\xb8\xad";  // one character, three bytes
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "star matches empty", .pattern = "*", .text = "", .matches = true},
      {.name = "extension", .pattern = "*.txt", .text = "a.txt", .matches = true},
      {.name = "case counts", .pattern = "*.txt", .text = "a.TXT", .matches = false},
      {.name = "index pages", .pattern = "index.*", .text = "index.html", .matches = true},
      {.name = "dot is literal", .pattern = "index.*", .text = "index", .matches = false},
      {.name = "star dot star needs a dot", .pattern = "*.*", .text = "README", .matches = false},
      {.name = "question takes one multibyte char", .pattern = "?.txt",
       .text = kZhong + ".txt", .matches = true},
      {.name = "two questions are too many", .pattern = "??", .text = kZhong, .matches = false},
      {.name = "question needs a char", .pattern = "a?c", .text = "ac", .matches = false},
      {.name = "backtracking", .pattern = "a*b*c", .text = "aXbYbZc", .matches = true},
      {.name = "star at the end after backtrack", .pattern = "*a", .text = "bba", .matches = true},
      {.name = "literal after star must reach the end", .pattern = "*.log",
       .text = "a.log.txt", .matches = false},
      {.name = "brackets are literal", .pattern = "[ab].txt", .text = "[ab].txt", .matches = true},
      {.name = "brackets are not a set", .pattern = "[ab].txt", .text = "a.txt", .matches = false},
      {.name = "empty pattern", .pattern = "", .text = "a", .matches = false},
      {.name = "chinese literal", .pattern = kZhong + "*", .text = kZhong + "1.txt",
       .matches = true},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.matches) << c.name;
  }
}

}  // namespace
}  // namespace zelmor::platform
