#include "website/response/sort_parallel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelmor {
namespace {

TEST(SortParallelTest, SelectionSortWithExchangesOnTheCompanions) {
  struct Case {
    std::string name{};
    std::vector<int64_t> keys{};
    bool descending{};
    std::vector<std::string> tags{};  // companion, one tag per key
    std::vector<int64_t> sorted_keys{};
    std::vector<std::string> sorted_tags{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "empty", .keys = {}, .descending = false, .tags = {}, .sorted_keys = {},
       .sorted_tags = {}},
      {.name = "one", .keys = {7}, .descending = true, .tags = {"a"}, .sorted_keys = {7},
       .sorted_tags = {"a"}},
      {.name = "ascending", .keys = {3, 1, 2}, .descending = false, .tags = {"a", "b", "c"},
       .sorted_keys = {1, 2, 3}, .sorted_tags = {"b", "c", "a"}},
      {.name = "descending", .keys = {1, 3, 2}, .descending = true, .tags = {"a", "b", "c"},
       .sorted_keys = {3, 2, 1}, .sorted_tags = {"b", "c", "a"}},
      // The exchange of 2a with 1 carries 2a behind 2b: unstable, exactly
      // as the procedure goes.
      {.name = "equal keys may swap order (ascending)", .keys = {2, 2, 1}, .descending = false,
       .tags = {"2a", "2b", "1"}, .sorted_keys = {1, 2, 2}, .sorted_tags = {"1", "2b", "2a"}},
      {.name = "equal keys may swap order (descending)", .keys = {2, 2, 3}, .descending = true,
       .tags = {"2a", "2b", "3"}, .sorted_keys = {3, 2, 2}, .sorted_tags = {"3", "2b", "2a"}},
      {.name = "equal keys never replace the first best", .keys = {1, 1, 1},
       .descending = false, .tags = {"a", "b", "c"}, .sorted_keys = {1, 1, 1},
       .sorted_tags = {"a", "b", "c"}},
      {.name = "negative sizes", .keys = {5, -1, 0, -1}, .descending = false,
       .tags = {"f", "d1", "e", "d2"}, .sorted_keys = {-1, -1, 0, 5},
       .sorted_tags = {"d1", "d2", "e", "f"}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> keys = c.keys;
    std::vector<std::string> tags = c.tags;
    SortParallel(keys, c.descending, tags);
    EXPECT_EQ(keys, c.sorted_keys);
    EXPECT_EQ(tags, c.sorted_tags);
  }
}

TEST(SortParallelTest, TextKeysCompareBytesUnsigned) {
  std::vector<std::string> keys = {"\xC0", "b", "a"};
  std::vector<int> positions = {0, 1, 2};
  SortParallel(keys, false, positions);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "\xC0"}));
  EXPECT_EQ(positions, (std::vector<int>{2, 1, 0}));
}

TEST(SortParallelTest, EveryCompanionFollowsTheKeys) {
  std::vector<int64_t> keys = {30, 10, 20};
  std::vector<std::string> names = {"c", "a", "b"};
  std::vector<std::string> times = {"t3", "t1", "t2"};
  std::vector<int64_t> sizes = {3, 1, 2};
  SortParallel(keys, false, names, times, sizes);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(times, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(sizes, (std::vector<int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zelmor
