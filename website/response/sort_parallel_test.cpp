#include "website/response/sort_parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zelmor {
namespace {

// The definition of the order: for each position i, the first best key of
// positions i..n-1 (equal keys never replace) is exchanged into place.
template <typename Key, typename Companion>
void ReferenceSelectionSort(std::vector<Key>& keys, bool descending,
                            std::vector<Companion>& companion) {
  const size_t count = keys.size();
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < count; ++j)
      if (descending ? keys[best] < keys[j] : keys[j] < keys[best]) best = j;
    if (best == i) continue;
    std::swap(keys[i], keys[best]);
    std::swap(companion[i], companion[best]);
  }
}

// Sorts `keys` both ways with SortParallel and with the reference, the
// original positions as the companion, and expects the same result.
template <typename Key>
void ExpectReferenceOrder(const std::vector<Key>& keys) {
  for (bool descending : {false, true}) {
    std::vector<Key> sorted = keys;
    std::vector<size_t> positions(keys.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    std::vector<Key> expected = sorted;
    std::vector<size_t> expected_positions = positions;
    SortParallel(sorted, descending, positions);
    ReferenceSelectionSort(expected, descending, expected_positions);
    ASSERT_EQ(positions, expected_positions) << "descending " << descending;
    ASSERT_EQ(sorted, expected);
  }
}

// Random key lists with many equal keys: sizes from 0 to a few thousand,
// drawn from few distinct values (nearly all equal) up to many, some lists
// already sorted or reversed. The seed is fixed.
TEST(SortParallelTest, SameOrderAsTheSelectionSortForEveryInput) {
  std::mt19937 random(20240518);
  const std::vector<size_t> sizes = {0,  1,  2,  3,  4,   5,   7,    8,   9,
                                     16, 17, 31, 64, 100, 255, 1000, 3000};
  const std::vector<int64_t> distinct = {1, 2, 3, 10, 1000};
  for (size_t size : sizes) {
    for (int64_t values : distinct) {
      // The reference is quadratic: the longest lists get fewer rounds.
      if (size >= 1000 && values != 3 && values != 1000) continue;
      SCOPED_TRACE("size " + std::to_string(size) + ", values " + std::to_string(values));
      std::uniform_int_distribution<int64_t> draw(-1, values - 2);
      std::vector<int64_t> numbers(size);
      for (int64_t& number : numbers) number = draw(random);
      ExpectReferenceOrder(numbers);

      // The same as text, with some prefixes of others and bytes above 0x7F.
      std::vector<std::string> texts;
      for (int64_t number : numbers)
        texts.push_back(number < 0
                            ? std::string()
                            : std::string(number % 3, 'a') + static_cast<char>(0x7E + number % 5) +
                                  std::to_string(number / 15));
      ExpectReferenceOrder(texts);

      std::sort(numbers.begin(), numbers.end());
      ExpectReferenceOrder(numbers);
      std::reverse(numbers.begin(), numbers.end());
      ExpectReferenceOrder(numbers);
    }
  }
}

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
