// Request routing: every POST goes to a handler library, a GET on a
// registered API path to its handler, every other GET or HEAD to the static
// resources of the site. Runs on the request worker.
#pragma once

#include <string_view>

#include "website/intake/request_state.h"

namespace zelmor {

// 1-based position of the API whose Url equals `path` without regard to
// case (binary search over the API table), or 0.
int FindApi(std::string_view path);

// Fills the answer fields of an accepted request that passed host control.
void RouteRequest(RequestState& state);

}  // namespace zelmor
