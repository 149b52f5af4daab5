// Whom a full house closes so that waiting clients get in: a choice over
// the connections that may go, with no state of its own. The server makes
// it on the control thread when clients wait at the connection limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "website/intake/client_table.h"

namespace zelmor {

// A connection that may be closed to make room.
struct Occupant {
  enum class Kind {
    // Idle, and has sent nothing since it came (or since its TLS
    // handshake ended).
    kSilent,
    // Has just come and sent nothing, its first run (the reset of its spool
    // folder) under way: silent in a moment.
    kComing,
    kBetweenRequests,  // idle between requests of a kept-alive connection
    kHalfHead,         // a request head, or a TLS handshake, not yet whole
  };
  ConnectionId id = 0;
  Kind kind = Kind::kSilent;
  // Idle: the tick of its last activity. Coming: of its coming. Half head:
  // of the head's first byte, or of the coming while its TLS handshake runs.
  int64_t since = 0;
};

// How long connections must have been as they are before they may go.
struct HouseAges {
  // Silent: a client sends its request right after it connects (or ends its
  // handshake), so one that has not for this long is not about to.
  int64_t silent_ms = 0;
  // Half heads: see kShedHeadAfterMs.
  int64_t half_head_ms = 0;
};

// Up to `wanted` connections to close, in the order they go: first silent
// ones, then ones between requests, each least recently used first; then
// half heads, the longest incomplete first. Silent ones younger than
// `ages.silent_ms` at `now`, and coming ones, keep their turn right after
// the silent ones but are never chosen: they will be silent ones a moment
// later, and spare the rest until then. Half heads younger than
// `ages.half_head_ms` never go.
//
// A silent connection goes before a kept-alive one: it has cost its client
// nothing yet, while a client between requests has shown it is real and
// would pay a new connection (and handshake) for its next request. Half
// heads go last and only once old: a head is usually whole within a round
// trip or two, so one that is not for seconds is a slow sender, whose place
// a waiting client needs more.
std::vector<ConnectionId> WhomToClose(std::vector<Occupant> occupants, std::size_t wanted,
                                      int64_t now, const HouseAges& ages);

}  // namespace zelmor
