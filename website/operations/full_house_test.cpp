#include "website/operations/full_house.h"

#include <gtest/gtest.h>

namespace zelmor {
namespace {

using Kind = Occupant::Kind;

constexpr int64_t kNow = 100'000;
constexpr HouseAges kAges{1'000, 5'000};

TEST(WhomToClose, SilentThenBetweenRequestsThenOldHalfHeads) {
  struct Case {
    const char* name;
    std::vector<Occupant> occupants;
    std::size_t wanted;
    std::vector<ConnectionId> expected;
  };
  const std::vector<Case> cases = {
      {"nobody may go", {}, 3, {}},
      {"nobody waits", {{1, Kind::kSilent, 10}}, 0, {}},
      {"silent ones before one between requests, however old",
       {{1, Kind::kBetweenRequests, 10}, {2, Kind::kSilent, 900}, {3, Kind::kSilent, 500}},
       2,
       {3, 2}},
      {"between requests, least recently used first",
       {{1, Kind::kBetweenRequests, 700}, {2, Kind::kBetweenRequests, 300}},
       1,
       {2}},
      {"idle ones before half heads, however old",
       {{1, Kind::kHalfHead, 0}, {2, Kind::kBetweenRequests, kNow}},
       1,
       {2}},
      {"half heads once old enough, the longest incomplete first",
       {{1, Kind::kHalfHead, kNow - 6'000},
        {2, Kind::kHalfHead, kNow - 9'000},
        {3, Kind::kHalfHead, kNow - 1'000}},
       3,
       {2, 1}},
      {"a half head exactly as old as the limit goes",
       {{1, Kind::kHalfHead, kNow - kAges.half_head_ms}},
       1,
       {1}},
      {"a silent one just come stays, and spares one between requests",
       {{1, Kind::kBetweenRequests, 10}, {2, Kind::kSilent, kNow - 10}},
       1,
       {}},
      {"a silent one silent long enough goes",
       {{1, Kind::kBetweenRequests, 10}, {2, Kind::kSilent, kNow - kAges.silent_ms}},
       1,
       {2}},
      {"coming ones spare those between requests",
       {{1, Kind::kBetweenRequests, 10}, {2, Kind::kComing, 900}, {3, Kind::kSilent, 800}},
       2,
       {3}},
      {"coming ones spare half heads",
       {{1, Kind::kHalfHead, 0}, {2, Kind::kComing, 900}},
       1,
       {}},
      {"beyond the coming ones, the next in order",
       {{1, Kind::kBetweenRequests, 10},
        {2, Kind::kComing, 900},
        {3, Kind::kHalfHead, 0},
        {4, Kind::kBetweenRequests, 20}},
       3,
       {1, 4}},
      {"more wanted than may go",
       {{1, Kind::kSilent, 10}, {2, Kind::kHalfHead, kNow - 10}},
       5,
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WhomToClose(c.occupants, c.wanted, kNow, kAges), c.expected);
  }
}

// Among thousands, the first in order; of two as old, the older
// connection (the lower id).
TEST(WhomToClose, AmongThousandsTheFirstInOrder) {
  std::vector<Occupant> occupants;
  for (ConnectionId id = 1; id <= 5000; ++id)
    occupants.push_back(Occupant{id, id % 2 ? Kind::kHalfHead : Kind::kBetweenRequests,
                                 static_cast<int64_t>(id % 7)});
  const std::vector<ConnectionId> chosen = WhomToClose(occupants, 64, kNow, kAges);
  ASSERT_EQ(chosen.size(), 64u);
  for (ConnectionId id : chosen) EXPECT_EQ(id % 2, 0u) << id;  // none of the half heads
  EXPECT_EQ(chosen.front(), 14u);                              // since 0, the lowest id
}

}  // namespace
}  // namespace zelmor
