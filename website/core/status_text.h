// The status line text of a status code and the one date format of every
// HTTP date header. Reason phrases come from status.ini (section "default",
// key the code), read through the settings lookup on every call; the
// program carries none of its own. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system/clock.h"
#include "website/core/request_state.h"

namespace zelmor {

// "404 Not Found" when status.ini has a non-empty reason for 404, else "404".
std::string StatusTextFor(int code);

// The status of `code` with its configured text.
ResponseStatus StatusFor(int code);

// The status named by a status line text: its code is the integer of the
// leading digits ("404_Not_Found" -> 404); the text is kept as it is.
ResponseStatus StatusFromText(std::string text);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a date-time in the machine's local
// time zone, converted to UTC with that zone's real offset at that moment.
std::string HttpDate(const platform::DateTime& local);

// The same for a Unix time.
std::string HttpDateUnix(int64_t unix_seconds);

}  // namespace zelmor
