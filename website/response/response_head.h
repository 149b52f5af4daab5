// Assembly of the response head from a request's working record: status
// line, content and connection lines, length and encoding, dates, range and
// location, then Date and Server and the blank line. Reads the start-up
// settings of the process (Expires, IndexExpires, extra lines) and the size
// and last-write time of the resource file. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "website/core/request_state.h"

namespace zelmor {

// The whole response head, every line ending in CR LF, closed by an empty
// line. `now_unix` is the time of the answer (Date, and the base of Expires).
std::string BuildResponseHead(const RequestState& state, int64_t now_unix);

// A location for the Location header: GB18030 text converted to UTF-8, then
// every byte >= 0x80, space, "#" and "%" written as "%XX" (upper-case hex).
std::string EncodeLocation(std::string_view location);

}  // namespace zelmor
