#include "website/operations/full_house.h"

#include <algorithm>
#include <tuple>

namespace zelmor {

std::vector<ConnectionId> WhomToClose(std::vector<Occupant> occupants, std::size_t wanted,
                                      int64_t now, const HouseAges& ages) {
  using Kind = Occupant::Kind;
  // A silent one too young to go waits its turn as a coming one.
  for (Occupant& o : occupants)
    if (o.kind == Kind::kSilent && now - o.since < ages.silent_ms) o.kind = Kind::kComing;
  std::erase_if(occupants, [&](const Occupant& o) {
    return o.kind == Kind::kHalfHead && now - o.since < ages.half_head_ms;
  });
  const auto order = [](const Occupant& a, const Occupant& b) {
    return std::tie(a.kind, a.since, a.id) < std::tie(b.kind, b.since, b.id);
  };
  const std::size_t taken = std::min(wanted, occupants.size());
  std::partial_sort(occupants.begin(), occupants.begin() + static_cast<std::ptrdiff_t>(taken),
                    occupants.end(), order);
  std::vector<ConnectionId> chosen;
  for (std::size_t i = 0; i < taken; ++i)
    if (occupants[i].kind != Kind::kComing) chosen.push_back(occupants[i].id);
  return chosen;
}

}  // namespace zelmor
