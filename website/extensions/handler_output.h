// Checking a handler's answer before any of it reaches the wire. A handler
// writes its status and header lines as it likes, and may copy request
// bytes into them (a query value into Location), so a line that could end
// the head early or add a line of its own is never sent:
//   - the status must be three digits (the first not 0), then a blank and a
//     reason of printable bytes (tab and bytes from 0x80 included); a
//     reason that is missing or holds control bytes gives way to the
//     configured one, and anything else is no status at all;
//   - a header line needs a name of token characters (RFC 9110 5.1) and a
//     value without control bytes other than tab (5.5);
//   - the lines the server writes itself or that frame the message
//     (Content-Length, Transfer-Encoding, Content-Encoding, ...) are the
//     server's alone, whatever the handler says.
// What was taken out is said in the access log, once per handler and
// process: a handler that gets it wrong gets it wrong on every request.
// Pure functions, except the once-per-handler record, which is guarded by
// a lock; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "website/core/request_state.h"

namespace zelmor {

// What a check took out, one description each ("header Content-Length
// (written by the server)").
using DroppedLines = std::vector<std::string>;

// The status named by the first word of a handler's file ("404_Not_Found",
// "_" read as a blank); none when it names no status. Adds to `dropped`
// what it replaced.
std::optional<ResponseStatus> CheckedHandlerStatus(std::string_view first_word,
                                                   DroppedLines& dropped);

// Removes the header lines of `output` that may not be sent, one line at a
// time (a header given on several lines keeps its good lines). Adds to
// `dropped` what it removed.
void DropUnsafeHeaderLines(RequestHead& output, DroppedLines& dropped);

// The information line for the access log about `dropped` of the handler
// `label`, the first time this process sees that handler drop anything;
// "" after that, and when nothing was dropped.
std::string FirstDropNote(std::string_view label, const DroppedLines& dropped);

}  // namespace zelmor
