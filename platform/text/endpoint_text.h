// How a connection's address and port are written in the records (IP.txt,
// the access log, the server window, the client table) and in the start
// lines, and read back: "127.0.0.1:5000" for IPv4, "[::1]:5000" for IPv6 (the
// brackets of a URL, RFC 3986 3.2.2, so the port stays apart from the
// address's own colons). Pure functions over text; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelmor::platform {

// `address` as inet_ntop writes it (also asio's to_string), then ":" and
// `port`: IPv6 in brackets, a zone kept inside them ("[fe80::1%eth0]:5000").
// An IPv4 client on an IPv6 socket, which the system gives as the mapped
// address "::ffff:127.0.0.1", is written as the IPv4 address it is:
// "127.0.0.1:5000", so one client reads the same on either kind of socket.
std::string EndpointText(std::string_view address, int port);

struct EndpointParts {
  std::string_view address;  // without brackets
  int port = 0;              // 0 when there is none
};

// The address and port of a text EndpointText wrote ("[::1]:5000" gives
// "::1" and 5000). A text without a port gives the whole address and 0
// (a bare IPv6 address too: its colons hold no port); a port that is no
// number of 1 to 65535 gives 0. Points into `text`.
EndpointParts SplitEndpointText(std::string_view text);

}  // namespace zelmor::platform
