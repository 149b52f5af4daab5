#include "website/operations/site_label.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelmor {
namespace {

TEST(SiteLabelTest, ASiteIsNamedByItsIdElseByItsPort) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> port;
    std::optional<std::string> id;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "laid out by the monitor", .path = "/srv/zelmor/Pool/shop/Web_shop", .port = "8081", .id = "shop", .prefix = "shop: "},
      {.name = "before its arguments are read", .path = "/srv/zelmor/Pool/shop/Web_shop", .port = std::nullopt, .id = "shop", .prefix = "shop: "},
      {.name = "an id in Chinese (program text)", .path = "/d/Pool/\xd6\xd0/Web_\xd6\xd0", .port = "80", .id = "\xd6\xd0", .prefix = "\xd6\xd0: "},
      {.name = "the image of another id", .path = "/d/Pool/shop/Web_blog", .port = "8081", .id = std::nullopt, .prefix = "port 8081: "},
      {.name = "not under Pool", .path = "/d/Sites/shop/Web_shop", .port = "8081", .id = std::nullopt, .prefix = "port 8081: "},
      {.name = "the server program itself", .path = "/usr/lib/zelmor/website", .port = "80x83", .id = std::nullopt, .prefix = "port 80: "},
      {.name = "no folder at all", .path = "Web_shop", .port = std::nullopt, .id = std::nullopt, .prefix = "website: "},
      {.name = "an empty id", .path = "/d/Pool//Web_", .port = "1", .id = std::nullopt, .prefix = "port 1: "},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SiteIdOf(c.path), c.id) << c.name;
    const std::optional<std::string_view> port =
        c.port ? std::optional<std::string_view>(*c.port) : std::nullopt;
    EXPECT_EQ(StandardErrorPrefix(c.path, port), c.prefix) << c.name;
  }
}

}  // namespace
}  // namespace zelmor
