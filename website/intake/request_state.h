// The records of one request: `RequestHead`, the parsed head of a request
// (or of a handler's response file), and `RequestState`, the working record
// a request worker fills stage by stage from intake to delivery. A
// `RequestState` belongs to the one worker that handles the request; nothing
// in it is shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelmor {

struct RequestHead {
  std::string Method;   // first word of the request line
  std::string Path;     // decoded target up to the first "?", "\" turned into "/"
  std::string Query;    // decoded target after the first "?"
  std::string Version;  // third word, upper-cased; "#No_Version" when empty
  std::string Body;     // bytes after the blank line, only when asked for
  // One entry per distinct header name, sorted by the lower-cased name;
  // values of repeated names are joined by CR LF in line order.
  std::vector<std::string> HeaderNames;
  std::vector<std::string> HeaderValues;
};

// Where a response body comes from when it is not held in memory: a slice of
// a file, sent straight from the file.
struct FileSlice {
  int64_t offset = 0;
  int64_t length = 0;
};

struct RequestState {
  // Intake.
  int Port = 0;                  // the client's remote port
  int Ray = 0;                   // connection number, names the spool folder
  int64_t Ticks[3] = {0, 0, 0};  // arrival, before sending, after sending (ms)
  std::string ClientAddress;     // "ip:port" as in IP.txt
  std::string ClientIp;
  std::string Stamp;      // YYYYMMDDhhmmss at the worker's start
  std::string SpoolPath;  // the spool folder's Data.tmp
  int64_t SpoolSize = -1;
  RequestHead Head;
  std::string Host;
  std::string ForwardedFor;
  std::string StatusText;
  std::string ResponseBody;
  std::string ContentEncoding;
  bool CloseAfterResponse = false;
  std::vector<std::string> QueryNames;
  std::vector<std::string> QueryValues;

  // Host control.
  std::string RedirectTarget;
  bool HostAllowed = false;
  std::string Location;
  bool ProxyRefused = false;
  int ValidationCode = 0;

  // Routing and handlers.
  int ApiIndex = 0;
  bool IsDynamic = false;
  std::vector<std::string> HandlerArgs;
  std::string HandlerStatus;
  RequestHead HandlerOutput;
  std::string ApiMime;
  double ApiExpires = 0;

  // Response.
  std::string ResourcePath;  // file or directory behind the answer; "" when none
  std::string ContentType;
  std::string StatusPageType;
  std::vector<std::pair<int64_t, int64_t>> Ranges;
  std::string RangeText;
  int64_t TotalSize = 0;

  // When set, the body is not in `ResponseBody` but is these slices of the
  // file `ResourcePath`, sent from the file in order. `BodyLength` is then
  // the total of the slices.
  bool BodyFromFile = false;
  std::vector<FileSlice> FileSlices;

  // Length of the body as it would be sent (in memory or from the file).
  int64_t BodyLength() const {
    if (!BodyFromFile) return static_cast<int64_t>(ResponseBody.size());
    int64_t total = 0;
    for (const FileSlice& slice : FileSlices) total += slice.length;
    return total;
  }
};

}  // namespace zelmor
