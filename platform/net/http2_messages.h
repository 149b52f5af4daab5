// The two translations between an HTTP/2 stream and the HTTP/1.1 bytes the
// server reads and writes: a request's header list becomes the head of an
// HTTP/1.1 request (the form the spool keeps), and the head of an HTTP/1.1
// answer becomes a status and a header list for HTTP/2. Both check what
// RFC 9113 requires of the list (8.2, 8.3) and say why they refuse one, so a
// malformed request ends as a stream error, never as a head with a forged
// line in it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::platform {

// One field of an HTTP/2 header list, pseudo-header fields (":path")
// included.
struct Http2Field {
  std::string name;
  std::string value;
  bool operator==(const Http2Field&) const = default;
};

// A request as the server reads it.
struct Http2Request {
  std::string error;  // why the list is no valid request; empty when it is one
  std::string method;
  // "<method> <path> HTTP/2.0", "Host: <authority>", then the other fields
  // in their order (the cookie crumbs joined into one line where the first
  // was), each line ending in CRLF; the empty line that ends a head is left
  // to the caller, who may add a Content-Length before it.
  std::string head;
  std::optional<int64_t> content_length;  // what the client declared
};

// The request a client's header list asks for.
Http2Request RequestFromFields(const std::vector<Http2Field>& fields);

// An answer as HTTP/2 sends it.
struct Http2AnswerHead {
  std::string error;  // why the head cannot be sent; empty when it can
  int status = 0;
  // Lower-case names, in the head's order, without the fields HTTP/2
  // forbids (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding,
  // Upgrade).
  std::vector<Http2Field> fields;
};

// The status and fields of an HTTP/1.1 answer head ("HTTP/1.1 200 OK\r\n
// Name: value\r\n...\r\n\r\n").
Http2AnswerHead AnswerFromHead(std::string_view head);

// Whether an answer of `status` to a `method` request carries a body: not
// to HEAD, not for 1xx, 204 and 304 (RFC 9110 6.4.1).
bool AnswerCarriesBody(std::string_view method, int status);

}  // namespace zelmor::platform
