// The sort of the directory listing: a selection sort over one key list that
// applies every exchange to companion lists as well, so parallel lists stay
// aligned. Its result is exactly that of the procedure: for each position
// the best remaining key (strictly smaller, or strictly greater when
// descending; equal keys never replace) is exchanged into place, which makes
// the sort unstable. Quadratic; listings are small. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace zelmor {

// Sorts `keys` with operator< (byte order, unsigned, for std::string) and
// makes the same exchanges in each of `companions`, which must be at least
// as long as `keys`.
template <typename Key, typename... Companions>
void SortParallel(std::vector<Key>& keys, bool descending, Companions&... companions) {
  const size_t count = keys.size();
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < count; ++j) {
      if (descending ? keys[best] < keys[j] : keys[j] < keys[best]) best = j;
    }
    if (best == i) continue;
    std::swap(keys[i], keys[best]);
    (std::swap(companions[i], companions[best]), ...);
  }
}

}  // namespace zelmor
