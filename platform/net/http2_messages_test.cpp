/*
 * Table-driven tests of the two translations in http2_messages.h and of AnswerCarriesBody. Each
 * test walks a vector of cases and tags every expectation with the case's name, head or method, so
 * one failing case is named without stopping the others. Accepted requests are checked for their
 * exact head, declared length and method. Refused requests and answer heads are checked for the
 * exact reason string and an empty result. Answer heads are checked for status and for lower-cased
 * fields in their original order.
 */
#include "platform/net/http2_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor::platform {
namespace {

using Fields = std::vector<Http2Field>;

// The pseudo-header fields of a GET of `path`, then `more`.
Fields Get(const std::string& path, Fields more = {}) {
  // The authority is always example.test, so every case built by Get expects a "Host:
  // example.test" line, and any host field it adds must equal that name apart from letter case.
  Fields fields = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
  // Extra fields go after the four pseudo-header fields, the order RequestFromFields demands; a
  // pseudo-header field passed in `more` therefore lands after a regular one.
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

TEST(Http2MessagesTest, RequestsBecomeTheHeadTheServerReads) {
  struct Case {
    std::string name;
    Fields fields;
    std::string head;
    std::optional<int64_t> length;
  };
  // In the cookie case the crumbs sit at indexes 4, 6 and 7; cookie_at becomes 4, so the joined
  // "a=1; b=2; c=3" is written before accept. The host case "EXAMPLE.test" passes because both
  // sides are lower-cased before comparing, and the Host line takes the authority's spelling.
  const std::vector<Case> cases = {
      {.name = "a plain GET",
       .fields = Get("/a/b.html?x=1", {{"accept", "*/*"}, {"user-agent", "t/1"}}),
       .head = "GET /a/b.html?x=1 HTTP/2.0\r\nHost: example.test\r\naccept: */*\r\n"
               "user-agent: t/1\r\n",
       .length = {}},
      {.name = "cookie crumbs are one line where the first was",
       .fields =
           Get("/", {{"cookie", "a=1"}, {"accept", "x"}, {"cookie", "b=2"}, {"cookie", "c=3"}}),
       .head = "GET / HTTP/2.0\r\nHost: example.test\r\ncookie: a=1; b=2; c=3\r\naccept: x\r\n",
       .length = {}},
      {.name = "a host field stands in for :authority",
       .fields =
           {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "other.test:8443"}},
       .head = "GET / HTTP/2.0\r\nHost: other.test:8443\r\n",
       .length = {}},
      {.name = "a host field equal to :authority is not repeated",
       .fields = Get("/", {{"host", "EXAMPLE.test"}}),
       .head = "GET / HTTP/2.0\r\nHost: example.test\r\n",
       .length = {}},
      {.name = "no host at all",
       .fields = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
       .head = "GET / HTTP/2.0\r\n",
       .length = {}},
      {.name = "a declared length passes, repeats once",
       .fields = {{":method", "POST"},
                  {":scheme", "https"},
                  {":authority", "example.test"},
                  {":path", "/form"},
                  {"content-length", "12"},
                  {"content-length", "12"},
                  {"content-type", "text/plain"}},
       .head = "POST /form HTTP/2.0\r\nHost: example.test\r\ncontent-length: 12\r\n"
               "content-type: text/plain\r\n",
       .length = 12},
      {.name = "te: trailers is allowed",
       .fields = Get("/", {{"te", "trailers"}}),
       .head = "GET / HTTP/2.0\r\nHost: example.test\r\nte: trailers\r\n",
       .length = {}},
      {.name = "OPTIONS of the server",
       .fields = {{":method", "OPTIONS"},
                  {":scheme", "https"},
                  {":authority", "example.test"},
                  {":path", "*"}},
       .head = "OPTIONS * HTTP/2.0\r\nHost: example.test\r\n",
       .length = {}},
      {.name = "CONNECT names its authority",
       .fields = {{":method", "CONNECT"}, {":authority", "example.test:443"}},
       .head = "CONNECT example.test:443 HTTP/2.0\r\nHost: example.test:443\r\n",
       .length = {}},
      {.name = "bytes above ASCII in the path stay",
       .fields = Get("/\xe4\xb8\xad.txt"),
       .head = "GET /\xe4\xb8\xad.txt HTTP/2.0\r\nHost: example.test\r\n",
       .length = {}},
  };
  for (const Case& c : cases) {
    const Http2Request request = RequestFromFields(c.fields);
    EXPECT_EQ(request.error, "") << c.name;
    EXPECT_EQ(request.head, c.head) << c.name;
    EXPECT_EQ(request.content_length, c.length) << c.name;
    // This holds only because each case lists :method first; a case that began with another field
    // would compare the wrong value.
    EXPECT_EQ(request.method, c.fields[0].value) << c.name;
  }
}

// RequestFromFields stops at its first failed check, so each case must trip its rule before any
// other. The unknown pseudo-header and second :path cases lack :scheme, yet the pseudo-header loop
// refuses them before the missing field is checked.
TEST(Http2MessagesTest, MalformedRequestsAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    Fields fields;
    std::string error;
  };
  // "-1" fails IsAllDigits on the minus sign. The 20-digit length passes IsAllDigits but overflows
  // int64_t, whose largest value has 19 digits, so ParseLength's overflow guard gives nullopt.
  const std::vector<Case> cases = {
      {"no method", {{":scheme", "https"}, {":path", "/"}}, "no :method"},
      {"no scheme", {{":method", "GET"}, {":path", "/"}}, "no :scheme"},
      {"no path", {{":method", "GET"}, {":scheme", "https"}}, "no :path"},
      {"empty path", Get(""), "an empty :path"},
      {"path not from the root", Get("a.html"), "a :path that does not begin with /"},
      {"star path of a GET", Get("*"), "a :path that does not begin with /"},
      {"space in the path", Get("/a b"), "a space or control byte in :path"},
      {"line break in the path", Get("/a\r\nX-Evil: 1"), "a space or control byte in :path"},
      {"method no token",
       {{":method", "GET /x"}, {":scheme", "https"}, {":path", "/"}},
       "a :method that is no token"},
      {"unknown pseudo-header",
       {{":method", "GET"}, {":protocol", "x"}},
       "the unknown pseudo-header field :protocol"},
      {"second path", {{":method", "GET"}, {":path", "/"}, {":path", "/"}}, "a second :path"},
      {"pseudo-header after a field", Get("/", {{"accept", "x"}, {":status", "200"}}),
       "the pseudo-header field :status after a regular field"},
      {"upper-case name", Get("/", {{"Accept", "x"}}),
       "an upper-case letter in the field name Accept"},
      {"name no token", Get("/", {{"a b", "x"}}), "a field name that is no token"},
      {"empty name", Get("/", {{"", "x"}}), "an empty field name"},
      {"header injection by a value", Get("/", {{"accept", "x\r\nX-Evil: 1"}}),
       "a malformed value of accept"},
      {"bare line feed in a value", Get("/", {{"accept", "x\ny"}}), "a malformed value of accept"},
      {"NUL in a value", Get("/", {{"accept", std::string("x\0y", 3)}}),
       "a malformed value of accept"},
      {"blank at the start of a value", Get("/", {{"accept", " x"}}),
       "a malformed value of accept"},
      {"connection", Get("/", {{"connection", "close"}}), "the connection field connection"},
      {"keep-alive", Get("/", {{"keep-alive", "5"}}), "the connection field keep-alive"},
      {"proxy-connection", Get("/", {{"proxy-connection", "x"}}),
       "the connection field proxy-connection"},
      {"transfer-encoding", Get("/", {{"transfer-encoding", "chunked"}}),
       "the connection field transfer-encoding"},
      {"upgrade", Get("/", {{"upgrade", "h2c"}}), "the connection field upgrade"},
      {"te other than trailers", Get("/", {{"te", "gzip"}}), "a te other than trailers"},
      {"host differs from authority", Get("/", {{"host", "evil.test"}}),
       "a host field that differs from :authority"},
      {"two hosts",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "b"}},
       "two different host fields"},
      {"userinfo in authority",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "u:p@example.test"},
        {":path", "/"}},
       "userinfo in :authority"},
      {"space in authority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a b"}, {":path", "/"}},
       "a space or control byte in :authority"},
      {"length no number", Get("/", {{"content-length", "12a"}}),
       "a content-length that is no number"},
      {"negative length", Get("/", {{"content-length", "-1"}}),
       "a content-length that is no number"},
      {"length beyond any number", Get("/", {{"content-length", "99999999999999999999"}}),
       "a content-length that is no number"},
      {"two lengths", Get("/", {{"content-length", "1"}, {"content-length", "2"}}),
       "two different content-length fields"},
      {"CONNECT with a path",
       {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}},
       "a CONNECT with :scheme or :path"},
      {"CONNECT without authority", {{":method", "CONNECT"}}, "a CONNECT without :authority"},
  };
  for (const Case& c : cases) {
    const Http2Request request = RequestFromFields(c.fields);
    EXPECT_EQ(request.error, c.error) << c.name;
    // Refuse returns a fresh Http2Request with only `error` set, so a refused request never
    // carries a partly built head.
    EXPECT_EQ(request.head, "") << c.name;
  }
}

TEST(Http2MessagesTest, AnswerHeadsLoseWhatHttp2Forbids) {
  struct Case {
    std::string name;
    std::string head;
    int status;
    Fields fields;
  };
  // In the Date case the value keeps its own colons because only the first colon of a line splits
  // name from value. In the blanks case, "   v w \t" loses its leading and trailing spaces and
  // tabs but keeps the inner space. An empty value such as X-B's passes IsFieldValue.
  const std::vector<Case> cases = {
      {.name = "a usual answer",
       .head = "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 5\r\n"
               "Connection: keep-alive\r\nKeep-Alive: timeout=15\r\n\r\n",
       .status = 200,
       .fields = {{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"content-length", "5"}}},
      {.name = "every connection field goes, in any case",
       .head = "HTTP/1.1 404 Not Found\r\nCONNECTION: close\r\nTransfer-Encoding: chunked\r\n"
               "proxy-connection: x\r\nUpgrade: h2c\r\nkeep-alive: 1\r\nX-A: b\r\n\r\n",
       .status = 404,
       .fields = {{"x-a", "b"}}},
      {.name = "cookies stay apart and in order",
       .head = "HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nLocation: /b\r\nSet-Cookie: c=2\r\n\r\n",
       .status = 302,
       .fields = {{"set-cookie", "a=1"}, {"location", "/b"}, {"set-cookie", "c=2"}}},
      {.name = "blanks around a value go",
       .head = "HTTP/1.1 200 OK\r\nX-A:   v w \t\r\nX-B:\r\n\r\n",
       .status = 200,
       .fields = {{"x-a", "v w"}, {"x-b", ""}}},
      {.name = "an interim head",
       .head = "HTTP/1.1 100 Continue\r\n\r\n",
       .status = 100,
       .fields = {}},
      {.name = "a status without reason, a head without its empty line",
       .head = "HTTP/1.1 204\r\nX-A: 1",
       .status = 204,
       .fields = {{"x-a", "1"}}},
  };
  for (const Case& c : cases) {
    const Http2AnswerHead answer = AnswerFromHead(c.head);
    EXPECT_EQ(answer.error, "") << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.fields, c.fields) << c.name;
  }
}

TEST(Http2MessagesTest, BrokenAnswerHeadsAreRefused) {
  struct Case {
    std::string head;
    std::string error;
  };
  // The empty and "garbage" heads have no space, which is the first thing checked. "2000" yields
  // "200", but the byte after it is '0' rather than a space. "20 OK" yields "20 ", which is not
  // all digits. "600" fails because only a first digit of 1 to 5 is accepted.
  const std::vector<Case> cases = {
      {"", "no status line"},
      {"garbage\r\n\r\n", "no status line"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "no status code in the status line"},
      {"HTTP/1.1 20 OK\r\n\r\n", "no status code in the status line"},
      {"HTTP/1.1 abc OK\r\n\r\n", "no status code in the status line"},
      {"HTTP/1.1 600 Odd\r\n\r\n", "no status code in the status line"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "a header line without a colon"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "a header name that is no token"},
      {"HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n", "a line break or NUL in the value of a header"},
      {"HTTP/1.1 200 OK\r\nX-A: a\nX-Evil: b\r\n\r\n",
       "a line break or NUL in the value of a header"},
  };
  for (const Case& c : cases) {
    const Http2AnswerHead answer = AnswerFromHead(c.head);
    EXPECT_EQ(answer.error, c.error) << c.head;
    // The fail lambda resets the whole answer before setting the error, so fields parsed before
    // the bad line are discarded too.
    EXPECT_TRUE(answer.fields.empty()) << c.head;
  }
}

TEST(Http2MessagesTest, OnlySomeAnswersCarryABody) {
  struct Case {
    std::string method;
    int status;
    bool body;
  };
  // HEAD never gets a body, whatever the status. A status below 200 never does either, nor do 204
  // and 304. Every other status does, for any other method, including 206 and OPTIONS.
  const std::vector<Case> cases = {
      {"GET", 200, true},   {"POST", 201, true},    {"GET", 404, true},  {"HEAD", 200, false},
      {"HEAD", 404, false}, {"GET", 204, false},    {"GET", 304, false}, {"POST", 100, false},
      {"GET", 206, true},   {"OPTIONS", 200, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AnswerCarriesBody(c.method, c.status), c.body) << c.method << " " << c.status;
}

}  // namespace
}  // namespace zelmor::platform
