// The records of one request: `RequestHead`, the parsed head of a request
// (or of a handler's response file, which has the same shape), and
// `RequestState`, the working record the stages fill from intake to
// delivery, grouped by who writes what: the client and the head at intake,
// the handler's answer at routing, the answer by every stage after that.
// A `RequestState` belongs to one thread at a time: the request worker that
// builds the answer, then the control thread that sends and logs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/files.h"

namespace zelmor {

struct RequestHead {
  std::string Method;   // first word of the request line
  std::string Path;     // decoded target up to the first "?", "\" turned into "/"
  std::string Query;    // decoded target after the first "?"
  std::string Target;   // the target as sent: not decoded, not converted
  std::string Version;  // third word, upper-cased; "#No_Version" when empty
  std::string Body;     // bytes after the blank line, only when asked for
  // One entry per distinct header name, sorted by the lower-cased name;
  // values of repeated names are joined by CR LF in line order.
  std::vector<std::string> HeaderNames;
  std::vector<std::string> HeaderValues;
};

// A slice of a file sent straight from the file (the same record the
// connection layer sends).
using FileSlice = platform::FileSlice;

// The status of an answer: its code and the text of its status line
// ("404 Not Found"). A handler names its own reason, so the text is not
// always the configured one for the code. Code 0 and no text: not decided.
struct ResponseStatus {
  int code = 0;
  std::string text;
};

// An inclusive (start, end) byte range as a Range header asks for it.
using BytePair = std::pair<int64_t, int64_t>;

// Who sent the request. Set by intake; read by handlers and the log.
struct RequestClient {
  int ray = 0;                // connection number, names the spool folder
  std::string address;        // "ip:port" as in IP.txt, "[ip]:port" for IPv6
  std::string ip;             // the address alone, IPv6 without brackets
  std::string forwarded_for;  // first X-Forwarded-For line
  bool tls = false;           // came in on the HTTPS port
  // The monitor's probe: answered, but neither counted, logged nor listed.
  bool monitor_probe = false;
};

// Tick counts (ms) of the three moments the access log reports.
struct RequestTicks {
  int64_t arrival = 0;      // the last data arrival before the worker started
  int64_t before_send = 0;  // the answer handed to the connection
  int64_t after_send = 0;   // the answer written
};

// What a handler library answered: every POST, and a GET on an API path.
// Set by routing; read by the content type and the response head.
struct HandlerAnswer {
  bool is_dynamic = false;  // a handler answers this request
  int api_index = 0;        // 1-based entry of the API registry; 0 for POST
  std::string api_mime;     // the entry's Mime word, names the content type
  double api_expires = 0;   // the entry's Expires, minutes
  RequestHead output;       // the handler's response file, parsed, unsafe lines dropped
  // Information lines ("* [I] ...;" CR LF) the access log writes before the
  // request's own line: what was dropped from the handler's answer.
  std::string log_note;
};

// The answer as the stages decide it.
struct Answer {
  ResponseStatus status;
  std::string body;  // in memory; empty while no stage decided it
  // When set, the body is not `body` but these slices of the file
  // `resource_path`, sent from the file in order.
  bool body_from_file = false;
  std::vector<FileSlice> file_slices;
  std::string resource_path;  // file or folder behind the answer; "" when none
  // `resource_path` as static resolution found it, from one status query,
  // and the file itself when it is a regular file that could be opened:
  // later stages take size and time from here and the body is sent from
  // this very file. Unset when no resolution looked (handler answers).
  std::optional<platform::EntryInfo> resource;
  std::shared_ptr<platform::ReadableFile> resource_file;
  std::string content_type;       // Content-Type value
  std::string content_encoding;   // "identity" or "gzip"
  std::string location;           // Location value; "" when none
  bool location_encoded = false;  // `location` is sent as it is, encoded already
  std::vector<BytePair> ranges;   // accepted byte ranges, in request order
  int64_t total_size = 0;         // size of the resource the ranges refer to
  bool close_after_response = false;

  // Length of the body as it would be sent (from memory or from the file).
  int64_t BodyLength() const {
    if (!body_from_file) return static_cast<int64_t>(body.size());
    int64_t total = 0;
    for (const FileSlice& slice : file_slices) total += slice.length;
    return total;
  }
};

struct RequestState {
  // Intake.
  RequestClient client;
  RequestTicks ticks;
  std::string stamp;        // YYYYMMDDhhmmss at the worker's start
  int64_t spool_size = -1;  // size of Data.tmp when the request was found; -1 when missing
  RequestHead head;
  std::string host;  // every Host line, joined by CR LF; "#No_Host" once refused
  std::vector<std::string> query_names;  // the query's parameters, in order
  std::vector<std::string> query_values;

  // Routing.
  HandlerAnswer handler;

  // Every stage from host control to compression.
  Answer answer;
};

}  // namespace zelmor
