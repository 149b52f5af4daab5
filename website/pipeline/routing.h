// Request routing: every POST goes to a handler library, a GET or HEAD on a
// registered API path to its handler (HEAD answered as the GET, without its
// body), every other GET or HEAD to the static resources of the site. Runs
// on the request worker; the API table is only read.
#pragma once

#include "website/core/request_state.h"

namespace zelmor {

// Fills the answer fields of an accepted request that passed host control.
void RouteRequest(RequestState& state);

// Whether RouteRequest calls a handler library for the request: work that
// may block for as long as the library takes.
bool CallsHandler(const RequestState& state);

}  // namespace zelmor
