// Request routing: every POST goes to a handler library, a GET on a
// registered API path to its handler, every other GET or HEAD to the static
// resources of the site; HEAD on an API path is refused. Handler answers come
// back as a parsed response file (`HandlerOutput`) and a status slot
// (`HandlerStatus`) and are taken into the request record in one place.
// Runs on the request worker; the API table is only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "website/intake/request_state.h"

namespace zelmor {

// 1-based position of `path` in `table` (ascending by lower-cased Url),
// found by binary search comparing lower-cased texts byte by byte, or 0.
int FindApiIn(const std::vector<std::string>& table, std::string_view path);

// The same over the API table of this process.
int FindApi(std::string_view path);

// What a handler call that failed with `message` gives back: `HandlerStatus`
// the text for 500 and `HandlerOutput` a response file whose body is the
// 500 page with "Detail" = "DLL Error: " + message.
void FailHandlerCall(RequestState& state, std::string_view message);

// Takes a handler's answer (`HandlerStatus`, `HandlerOutput`) into
// `ResponseBody` and `StatusText`; for an API answer also its Mime and
// Expires from the registry.
void TakeHandlerOutput(RequestState& state);

// Fills the answer fields of an accepted request that passed host control.
void RouteRequest(RequestState& state);

}  // namespace zelmor
