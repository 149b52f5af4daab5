#include "platform/net/http2_messages.h"

#include <array>
#include <limits>

namespace zelmor::platform {

namespace {

// Fields that only mean something to one HTTP/1.1 connection; HTTP/2 has
// none of them (RFC 9113 8.2.2).
constexpr std::array<std::string_view, 5> kConnectionFields = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = Lower(c);
  return lowered;
}

bool IsConnectionField(std::string_view lowered_name) {
  for (std::string_view name : kConnectionFields)
    if (lowered_name == name) return true;
  return false;
}

// A token character (RFC 9110 5.6.2).
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool HasUpper(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// Visible bytes only: no space, no control byte, no DEL. Bytes above 0x7F
// pass: a path of raw UTF-8 or GB18030 stays what the client sent.
bool IsVisible(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

// A field value as RFC 9113 8.2.1 allows it: no NUL, CR or LF anywhere, no
// space or tab at either end.
bool IsFieldValue(std::string_view value) {
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  if (value.empty()) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(value.front()) && !blank(value.back());
}

bool IsAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value of a content-length field, nullopt when it is no number or too
// large for one.
std::optional<int64_t> ParseLength(std::string_view text) {
  if (!IsAllDigits(text)) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Http2Request Refuse(std::string why) {
  Http2Request request;
  request.error = std::move(why);
  return request;
}

}  // namespace

Http2Request RequestFromFields(const std::vector<Http2Field>& fields) {
  // Pseudo-header fields: first, once each, only the four a request has.
  const std::string* method = nullptr;
  const std::string* scheme = nullptr;
  const std::string* authority = nullptr;
  const std::string* path = nullptr;
  std::size_t first_regular = fields.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Http2Field& field = fields[i];
    if (field.name.empty()) return Refuse("an empty field name");
    if (field.name[0] != ':') {
      first_regular = i;
      break;
    }
    const std::string** slot = field.name == ":method"      ? &method
                               : field.name == ":scheme"    ? &scheme
                               : field.name == ":authority" ? &authority
                               : field.name == ":path"      ? &path
                                                            : nullptr;
    if (!slot) return Refuse("the unknown pseudo-header field " + field.name);
    if (*slot) return Refuse("a second " + field.name);
    *slot = &field.value;
  }
  if (!method) return Refuse("no :method");
  if (!IsToken(*method)) return Refuse("a :method that is no token");
  const bool connect = *method == "CONNECT";
  std::string target;
  if (connect) {
    // CONNECT names a host and port and nothing else (RFC 9113 8.5).
    if (scheme || path) return Refuse("a CONNECT with :scheme or :path");
    if (!authority) return Refuse("a CONNECT without :authority");
    target = *authority;
  } else {
    if (!scheme) return Refuse("no :scheme");
    if (!path) return Refuse("no :path");
    if (path->empty()) return Refuse("an empty :path");
    if (!IsVisible(*path)) return Refuse("a space or control byte in :path");
    if ((*path)[0] != '/' && !(*method == "OPTIONS" && *path == "*"))
      return Refuse("a :path that does not begin with /");
    target = *path;
  }
  if (authority) {
    if (!IsVisible(*authority)) return Refuse("a space or control byte in :authority");
    // The userinfo part is deprecated and must not be sent (RFC 9113 8.3.1).
    if (authority->find('@') != std::string::npos) return Refuse("userinfo in :authority");
  }

  // Regular fields: lower-case tokens, values without line breaks, none of
  // a single connection's fields, no pseudo-header field among them.
  const std::string* host = nullptr;
  std::optional<int64_t> length;
  std::size_t cookie_at = fields.size();
  std::string cookie;
  for (std::size_t i = first_regular; i < fields.size(); ++i) {
    const Http2Field& field = fields[i];
    if (!field.name.empty() && field.name[0] == ':')
      return Refuse("the pseudo-header field " + field.name + " after a regular field");
    if (HasUpper(field.name)) return Refuse("an upper-case letter in the field name " + field.name);
    if (!IsToken(field.name)) return Refuse("a field name that is no token");
    if (!IsFieldValue(field.value)) return Refuse("a malformed value of " + field.name);
    if (IsConnectionField(field.name)) return Refuse("the connection field " + field.name);
    if (field.name == "te" && field.value != "trailers") return Refuse("a te other than trailers");
    if (field.name == "host") {
      if (host && *host != field.value) return Refuse("two different host fields");
      if (!IsVisible(field.value)) return Refuse("a space or control byte in host");
      host = &field.value;
    } else if (field.name == "content-length") {
      const std::optional<int64_t> value = ParseLength(field.value);
      if (!value) return Refuse("a content-length that is no number");
      if (length && *length != *value) return Refuse("two different content-length fields");
      length = value;
    } else if (field.name == "cookie") {
      // Crumbs of one cookie field, split for compression (RFC 9113 8.2.3).
      if (cookie_at == fields.size()) cookie_at = i;
      if (!cookie.empty()) cookie += "; ";
      cookie += field.value;
    }
  }
  if (authority && host && LowerCopy(*authority) != LowerCopy(*host))
    return Refuse("a host field that differs from :authority");

  // The head, in the server's form.
  Http2Request request;
  request.method = *method;
  request.content_length = length;
  std::string& head = request.head;
  head = *method + " " + target + " HTTP/2.0\r\n";
  const std::string* host_value = authority ? authority : host;
  if (host_value) head += "Host: " + *host_value + "\r\n";
  bool length_written = false;
  for (std::size_t i = first_regular; i < fields.size(); ++i) {
    const Http2Field& field = fields[i];
    if (field.name == "host") continue;
    if (field.name == "cookie") {
      if (i == cookie_at) head += "cookie: " + cookie + "\r\n";
      continue;
    }
    if (field.name == "content-length") {
      // Repeats of one length, which a client may send, are one line here.
      if (length_written) continue;
      length_written = true;
    }
    head += field.name + ": " + field.value + "\r\n";
  }
  return request;
}

Http2AnswerHead AnswerFromHead(std::string_view head) {
  Http2AnswerHead answer;
  auto fail = [&answer](std::string why) {
    answer = Http2AnswerHead();
    answer.error = std::move(why);
    return answer;
  };
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK": the version, three digits, then a reason or nothing.
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return fail("no status line");
  const std::string_view code = status_line.substr(space + 1, 3);
  if (code.size() != 3 || !IsAllDigits(code) || code[0] < '1' || code[0] > '5' ||
      (status_line.size() > space + 4 && status_line[space + 4] != ' '))
    return fail("no status code in the status line");
  answer.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

  while (line_end != std::string_view::npos) {
    const std::size_t from = line_end + 2;
    line_end = head.find("\r\n", from);
    const std::string_view line = head.substr(
        from, line_end == std::string_view::npos ? std::string_view::npos : line_end - from);
    if (line.empty()) break;  // the end of the head
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("a header line without a colon");
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return fail("a header name that is no token");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!IsFieldValue(value)) return fail("a line break or NUL in the value of a header");
    std::string lowered = LowerCopy(name);
    if (IsConnectionField(lowered)) continue;
    answer.fields.push_back({std::move(lowered), std::string(value)});
  }
  return answer;
}

bool AnswerCarriesBody(std::string_view method, int status) {
  if (method == "HEAD") return false;
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace zelmor::platform
