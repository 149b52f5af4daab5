// Static resources: maps the request path onto the site directory, picks an
// index file for directory requests, decides between a file, a listing, the
// slash redirect, 403/404 pages and 304, and fills the body from the file.
// Runs on the request worker; keeps no state between requests.
#pragma once

#include "website/intake/request_state.h"

namespace zelmor {

void ResolveStatic(RequestState& state);
// The content fill, for requests without a Range header.
void FillBody(RequestState& state);

}  // namespace zelmor
