/*
 * Checks StartsWithUrlScheme against a table covering schemes with "+", "-" and ".", a bare
 * scheme, drive letters, relative paths, a colon after a slash, and a leading digit, space or
 * colon, plus empty text.
 */
#include "manager/url_scheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor::manager {
namespace {

struct SchemeCase {
  std::string text;
  bool url;
};

TEST(UrlSchemeTest, SchemeOfTwoOrMoreCharactersThenColon) {
  const std::vector<SchemeCase> cases = {
      // clang-format off
      {"http://example.test/", true},
      {"https://example.test/a?b=c", true},
      {"mailto:someone@example.test", true},
      {"svn+ssh://host/repo", true},
      {"x-my.app2:open", true},
      {"ftp:", true},
      {"C:\\tools\\tool.exe", false},
      {"c:/tools/tool.exe", false},
      {"tool.sh", false},
      {"./tool.sh", false},
      {"dir/a:b", false},
      {"2http://example.test/", false},
      {":http", false},
      {"ht tp://example.test/", false},
      {"", false},
      // clang-format on
  };
  // Each mismatch prints its text.
  for (const SchemeCase& c : cases) EXPECT_EQ(StartsWithUrlScheme(c.text), c.url) << c.text;
}

}  // namespace
}  // namespace zelmor::manager
