#include "monitor/site_table.h"

#include <gtest/gtest.h>

namespace zelmor::monitor {
namespace {

TEST(SiteTable, SafeIdsNameOneFolderInsidePool) {
  // clang-format off
  struct Case { std::string id; bool safe; };
  const Case cases[] = {
      {"SHOP", true},
      {"\xc9\xcc\xb5\xea", true},   // "商店"
      {"\x81\x5c", true},            // a character whose second byte is 0x5C
      {"a.b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(IsSafeId(c.id), c.safe) << c.id;
}

TEST(SiteTable, IdsAreFoundWithoutRegardToCase) {
  SiteTable sites = {{.id = "Shop"}, {.id = "WEBSRV01"}};
  EXPECT_EQ(FindSite(sites, "SHOP"), 0);
  EXPECT_EQ(FindSite(sites, "websrv01"), 1);
  EXPECT_EQ(FindSite(sites, "shop2"), -1);
}

}  // namespace
}  // namespace zelmor::monitor
