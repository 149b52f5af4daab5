// The sort of the directory listing: the order of a selection sort over one
// key list that applies every exchange to companion lists as well, so
// parallel lists stay aligned. For each position in turn, the first best
// remaining key (strictly smaller, or strictly greater when descending;
// equal keys never replace) is exchanged into place, which makes the sort
// unstable; the result is exactly that of this procedure, equal keys
// included. A tournament tree over the positions finds each first best key
// in O(log n) instead of a scan of the rest, so a folder of n entries costs
// O(n log n) comparisons, not n^2 / 2: a folder of 100,000 files must not
// hold a worker for minutes. Pure and thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace zelmor {

namespace sort_detail {

// A tournament over positions 0..count-1 of `keys`: every inner node holds
// the winner of its two halves, the root the first best key of the
// positions still in play. The left half always holds the lower positions
// and wins ties, so a winner is the first of the best.
template <typename Key>
class FirstBestTree {
 public:
  FirstBestTree(const std::vector<Key>& keys, bool descending)
      : keys_(keys), descending_(descending) {
    while (leaves_ < keys.size()) leaves_ *= 2;
    nodes_.assign(2 * leaves_, kNone);
    for (size_t at = 0; at < keys.size(); ++at) nodes_[leaves_ + at] = at;
    for (size_t node = leaves_ - 1; node > 0; --node) Play(node);
  }

  // The first best position still in play.
  size_t Winner() const { return nodes_[1]; }

  // The key at `position` changed: its matches are played again.
  void Replay(size_t position) {
    for (size_t node = (leaves_ + position) / 2; node > 0; node /= 2) Play(node);
  }

  // `position` leaves the play.
  void Remove(size_t position) {
    nodes_[leaves_ + position] = kNone;
    Replay(position);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void Play(size_t node) {
    const size_t left = nodes_[2 * node];
    const size_t right = nodes_[2 * node + 1];
    if (left == kNone || right == kNone) {
      nodes_[node] = left == kNone ? right : left;
      return;
    }
    // Only a strictly better key from the higher positions wins.
    const bool right_better = descending_ ? keys_[left] < keys_[right] : keys_[right] < keys_[left];
    nodes_[node] = right_better ? right : left;
  }

  const std::vector<Key>& keys_;
  const bool descending_;
  size_t leaves_ = 1;
  std::vector<size_t> nodes_;  // 1 is the root; leaves_ + position a leaf
};

}  // namespace sort_detail

// Sorts `keys` with operator< (byte order, unsigned, for std::string) and
// makes the same exchanges in each of `companions`, which must be at least
// as long as `keys`.
template <typename Key, typename... Companions>
void SortParallel(std::vector<Key>& keys, bool descending, Companions&... companions) {
  const size_t count = keys.size();
  // Keys already in order (the folder enumeration gives names in byte
  // order) make no exchange: each key is the first best of the rest.
  const auto before = [descending](const Key& a, const Key& b) {
    return descending ? b < a : a < b;
  };
  if (std::is_sorted(keys.begin(), keys.end(), before)) return;
  sort_detail::FirstBestTree<Key> tree(keys, descending);
  for (size_t i = 0; i + 1 < count; ++i) {
    const size_t best = tree.Winner();
    if (best != i) {
      std::swap(keys[i], keys[best]);
      (std::swap(companions[i], companions[best]), ...);
      tree.Replay(best);  // now holds the key that stood at i
    }
    tree.Remove(i);
  }
}

}  // namespace zelmor
