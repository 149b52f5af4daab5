// Asking local HTTP servers whether they answer: each port gets one
// connection to an address of this host the server listens on (127.0.0.1
// unless told otherwise, ::1 as well) carrying "HEAD / HTTP/1.1" with its Host,
// "Connection: close" and the probe's token, and counts as answering when an
// HTTP status line
// ("HTTP/1.1 404 Not Found" as well as "HTTP/1.0 200 OK") comes back. All
// ports are asked at once over non-blocking sockets, so one call takes at
// most its timeout however many ports it asks and however the servers
// behave (refusing, accepting and saying nothing, trickling bytes).
// Blocking; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/system/ip_address.h"

namespace zelmor::platform {

// How many bytes of an answer are read looking for the end of its status
// line: a status line is short, and a peer that sends more without a line
// end is not an HTTP server.
inline constexpr int kMaxProbeStatusLine = 1024;

// The header that carries the token by which a server tells the probe of
// its own monitor from a client's request.
inline constexpr std::string_view kProbeTokenHeader = "X-Zelmor-Probe";

struct ProbeTarget {
  int port = 0;
  std::string token;  // "" sends no token
  IpAddress address = Ipv4Loopback();
};

// The HEAD request a probe of `target` sends; its Host names the address as
// a URL does ("127.0.0.1:8080", "[::1]:8080", a zone left out). A token with
// a byte that may not stand in a header value (a control byte, a blank) is
// not sent.
std::string ProbeRequest(const ProbeTarget& target);

// True when `received` begins with a whole HTTP status line: "HTTP/",
// digit, ".", digit, a blank, three digits, then anything up to a line feed.
bool IsHttpStatusLine(std::string_view received);

// For each target (port 1..65535), whether it answered within `timeout_ms`
// milliseconds; returns after every port answered or failed, and at the
// latest when the timeout has passed.
std::vector<bool> ProbeHttpServers(const std::vector<ProbeTarget>& targets, int timeout_ms);

}  // namespace zelmor::platform
