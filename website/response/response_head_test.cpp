/*
 * Builds response heads from hand-made RequestState records and checks their exact lines, order
 * and values. Each test starts from FileAnswer, a 200 GET for a 1234-byte file in a temporary
 * folder with "hello" as its in-memory body, then changes only the status, handler output, client
 * or settings it is about. BuildResponseHead reads the process-wide start-up settings through
 * Process(), so they are reset before and after each test. Lines, Names and Value split a head on
 * CR LF, so a test can check one header without spelling out the whole head.
 */
#include "website/response/response_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"

namespace zelmor {
namespace {

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
constexpr int64_t kNow = 784111777;
constexpr std::string_view kNowText = "Sun, 06 Nov 1994 08:49:37 GMT";

class ResponseHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Settings belong to the process, so without this reset a value left by an earlier test
    // (Expires, extra lines) would leak into this one.
    Process().Settings = StartupSettings{};
    // A size of 1234 lets the HEAD cases tell the file's size apart from the 5-byte in-memory
    // body.
    file_ = dir_.Write("page.html", std::string(1234, 'p'));
    // A folder gives a resource path that exists but is not a file, used by the redirect and HEAD
    // cases.
    platform::CreateDirectory(dir_.File("folder"));
  }
  // Reset again so code run after this fixture sees default settings.
  void TearDown() override { Process().Settings = StartupSettings{}; }

  // A 200 answer of a file body for a GET with the given request lines.
  RequestState FileAnswer(const std::vector<std::string>& request_lines = {}) {
    std::string request = "GET /page.html HTTP/1.1\r\n";
    for (const std::string& line : request_lines) request += line + "\r\n";
    RequestState state;
    state.head = ParseHeadBytes(request + "\r\n", false);
    state.answer.status = StatusFromText("200 OK");
    state.answer.content_type = "text/html";
    state.answer.content_encoding = "identity";
    state.answer.resource_path = file_;
    // Content-length is therefore 5 unless a test replaces the body, even though the file holds
    // 1234 bytes.
    state.answer.body = "hello";
    return state;
  }

  // The lines of a head without their CR LF; checks the closing blank line.
  static std::vector<std::string> Lines(const std::string& head) {
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // Dropping the last four bytes removes the final line's CR LF and the blank line; element 0 is
    // the status line.
    return Split(head.substr(0, head.size() - 4), "\r\n");
  }

  static std::vector<std::string> Names(const std::string& head) {
    std::vector<std::string> names;
    const std::vector<std::string> lines = Lines(head);
    // Starting at 1 skips the status line, which has no header name.
    for (size_t i = 1; i < lines.size(); ++i)
      names.push_back(lines[i].substr(0, lines[i].find(':')));
    return names;
  }

  // The value of the first line named `name`, or nullopt.
  static std::optional<std::string> Value(const std::string& head, std::string_view name) {
    for (const std::string& line : Lines(head)) {
      const std::string prefix = std::string(name) + ": ";
      // Only the first match counts, so a repeated name reports its first value; tests that count
      // repeats use Names instead.
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
  }

  // A file-backed answer's Last-Modified is the file's last-write time, read here the same way so
  // the test does not depend on when the file was created.
  std::string FileDate() const { return HttpDateUnix(platform::LastWriteTime(file_)->seconds); }

  testing::TempDir dir_;
  std::string file_;
};

TEST_F(ResponseHeadTest, PlainFileAnswerHasEveryLineInOrder) {
  Process().Settings.ExtraResponseLines = {"X-Frame-Options: DENY", "X-Extra: 2"};
  const RequestState state = FileAnswer({"Connection: keep-alive"});
  // Extra lines follow Connection, then come length, encoding and ranges, then the dates; the
  // expected Expires of 08:54:37 is kNow plus 300 s from the default Expires setting.
  EXPECT_EQ(BuildResponseHead(state, kNow),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html\r\n"
            "Connection: keep-alive\r\n"
            "X-Frame-Options: DENY\r\n"
            "X-Extra: 2\r\n"
            "Content-length: 5\r\n"
            "Content-Encoding: identity\r\n"
            "Accept-Ranges: bytes\r\n"
            "Last-Modified: " +
                FileDate() +
                "\r\n"
                "Expires: Sun, 06 Nov 1994 08:54:37 GMT\r\n"
                "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                "Server: ZELMOR\r\n"
                "\r\n");
}

TEST_F(ResponseHeadTest, OverHttpsOnlyARealContentCodingIsNamed) {
  RequestState state = FileAnswer({"Connection: keep-alive"});
  // Over TLS, "identity" is left out while length and ranges stay; a real coding such as gzip is
  // named, and plain HTTP keeps "identity".
  state.client.tls = true;
  const std::string identity = BuildResponseHead(state, kNow);
  EXPECT_EQ(Value(identity, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(Value(identity, "Content-length"), "5");
  EXPECT_EQ(Value(identity, "Accept-Ranges"), "bytes");
  state.answer.content_encoding = "gzip";
  EXPECT_EQ(Value(BuildResponseHead(state, kNow), "Content-Encoding"), "gzip");
  state.client.tls = false;
  state.answer.content_encoding = "identity";
  EXPECT_EQ(Value(BuildResponseHead(state, kNow), "Content-Encoding"), "identity");
}

TEST_F(ResponseHeadTest, RedirectCarriesNoContentTypeConnectionOrExtraLines) {
  Process().Settings.ExtraResponseLines = {"X-Extra: 1"};
  Process().Settings.IndexExpires = 3;
  RequestState state = FileAnswer({"Connection: keep-alive"});
  // A status text starting with '3' drops Content-Type, Connection and the extra lines; code 301
  // is neither below 300 nor 304, so the folder path does not make the answer file-backed.
  state.answer.status = StatusFromText("301 Moved Permanently");
  state.answer.resource_path = dir_.File("folder");
  state.answer.body = "";
  state.answer.location = "/folder/";
  EXPECT_EQ(Names(BuildResponseHead(state, kNow)),
            (std::vector<std::string>{"Content-length", "Content-Encoding", "Accept-Ranges",
                                      "Last-Modified", "Expires", "Location", "Date", "Server"}));
  const std::string head = BuildResponseHead(state, kNow);
  EXPECT_EQ(Value(head, "Last-Modified"), kNowText) << "a redirect is not file-backed";
  // Not file-backed, so Expires uses IndexExpires: 3 minutes after 08:49:37 is 08:52:37.
  EXPECT_EQ(Value(head, "Expires"), "Sun, 06 Nov 1994 08:52:37 GMT");
  EXPECT_EQ(Value(head, "Location"), "/folder/");
}

TEST_F(ResponseHeadTest, NotModifiedCarriesTheFilesDateAndWouldBeLength) {
  Process().Settings.ExtraResponseLines = {"X-Extra: 1"};
  RequestState state = FileAnswer({"Connection: keep-alive"});
  // 304 counts as file-backed, so Last-Modified is the file's time, yet its '3' status text drops
  // the content lines just as a redirect does.
  state.answer.status = StatusFromText("304 Not Modified");
  state.answer.content_encoding = "gzip";
  state.answer.body = std::string(321, 'z');  // the compressed body it would send
  const std::string head = BuildResponseHead(state, kNow);
  EXPECT_EQ(Names(head),
            (std::vector<std::string>{"Content-length", "Content-Encoding", "Accept-Ranges",
                                      "Last-Modified", "Expires", "Date", "Server"}));
  EXPECT_EQ(Value(head, "Last-Modified"), FileDate());
  // A GET with a non-empty body reports that body's length, 321, not the file's 1234.
  EXPECT_EQ(Value(head, "Content-length"), "321");
  EXPECT_EQ(Value(head, "Content-Encoding"), "gzip");
}

TEST_F(ResponseHeadTest, ErrorWithAResourcePathIsDatedLikeAnAnswerWithoutFile) {
  Process().Settings.IndexExpires = 1;
  RequestState state = FileAnswer();
  // 404 is at least 300 and not 304, so the file is ignored for dates: Last-Modified is now, and
  // Expires uses IndexExpires, where 1 minute gives 08:50:37; the '4' status text keeps
  // Content-Type.
  state.answer.status = StatusFromText("404 Not Found");
  const std::string head = BuildResponseHead(state, kNow);
  EXPECT_EQ(Value(head, "Last-Modified"), kNowText);
  EXPECT_EQ(Value(head, "Expires"), "Sun, 06 Nov 1994 08:50:37 GMT");
  EXPECT_EQ(Value(head, "Content-Type"), "text/html");
}

struct ConnectionCase {
  std::string name;
  std::vector<std::string> request_lines;
  bool close_after;
  std::string expected;
};

TEST_F(ResponseHeadTest, KeepAliveOnlyWhenTheFirstConnectionLineAsksAndNothingForbids) {
  // Only the first Connection line is read; it is lower-cased and compared whole with
  // "keep-alive", so a token list closes, and close_after_response forces close whatever the
  // request says.
  const std::vector<ConnectionCase> cases = {
      // clang-format off
      {.name = "keep-alive", .request_lines = {"Connection: keep-alive"}, .close_after = false, .expected = "keep-alive"},
      {.name = "any letter case", .request_lines = {"connection: Keep-Alive"}, .close_after = false, .expected = "keep-alive"},
      {.name = "upper case", .request_lines = {"CONNECTION: KEEP-ALIVE"}, .close_after = false, .expected = "keep-alive"},
      {.name = "close", .request_lines = {"Connection: close"}, .close_after = false, .expected = "close"},
      {.name = "no header", .request_lines = {}, .close_after = false, .expected = "close"},
      {.name = "refused body forces close", .request_lines = {"Connection: keep-alive"}, .close_after = true, .expected = "close"},
      {.name = "first line decides (close)", .request_lines = {"Connection: close", "Connection: keep-alive"}, .close_after = false, .expected = "close"},
      {.name = "first line decides (keep)", .request_lines = {"Connection: keep-alive", "Connection: close"}, .close_after = false, .expected = "keep-alive"},
      {.name = "token list is not keep-alive", .request_lines = {"Connection: keep-alive, Upgrade"}, .close_after = false, .expected = "close"},
      // clang-format on
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = FileAnswer(c.request_lines);
    state.answer.close_after_response = c.close_after;
    EXPECT_EQ(Value(BuildResponseHead(state, kNow), "Connection"), c.expected);
  }
}

TEST_F(ResponseHeadTest, ContinueStatusCarriesOnlyDateAndServer) {
  // Range, handler output and location are all set to show that status 100 drops every one of
  // them, leaving only Date and Server.
  RequestState state = FileAnswer({"Connection: keep-alive", "Range: bytes=0-1"});
  state.answer.status = StatusFromText("100 Continue");
  state.handler.is_dynamic = true;
  state.handler.output = ParseHeadBytes("100_Continue\r\nX-Handler: 1\r\n\r\n", false, false);
  state.answer.location = "/elsewhere";
  EXPECT_EQ(
      BuildResponseHead(state, kNow),
      "HTTP/1.1 100 Continue\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: ZELMOR\r\n\r\n");
}

TEST_F(ResponseHeadTest, HandlerHeadersReplaceOursOneLinePerValue) {
  Process().Settings.ExtraResponseLines = {"X-Extra: 1"};
  RequestState state = FileAnswer({"Connection: keep-alive"});
  state.handler.is_dynamic = true;
  state.answer.resource_path = "";
  state.answer.body = "{}";
  // The expected lines show one Set-Cookie name carrying both values after Content-Type, so both
  // cookies sit under one name, and BuildResponseHead splits that value on CR LF into one line
  // each.
  state.handler.output = ParseHeadBytes(
      "200_OK\r\nSet-Cookie: a=1\r\nContent-Type: application/json\r\nset-cookie: b=2\r\n\r\n",
      false, false);
  // None of our Content-Type, Connection or extra lines appear, and no dates either: the empty
  // path means the answer is not file-backed, and a dynamic answer without a file gets no date
  // lines.
  EXPECT_EQ(BuildResponseHead(state, kNow),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Set-Cookie: a=1\r\n"
            "Set-Cookie: b=2\r\n"
            "Content-length: 2\r\n"
            "Content-Encoding: identity\r\n"
            "Accept-Ranges: bytes\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Server: ZELMOR\r\n"
            "\r\n");
}

TEST_F(ResponseHeadTest, HandlerHeadersAreWrittenEvenForARedirectAndNamesWithoutValueSkipped) {
  RequestState state = FileAnswer();
  state.handler.is_dynamic = true;
  state.answer.status = StatusFromText("302 Found");
  state.handler.output.HeaderNames = {"Location-Hint", "Orphan"};
  // Names and values are paired by index up to the shorter list, so "Orphan" has no value and is
  // not written; handler lines are written whatever the status.
  state.handler.output.HeaderValues = {"/x"};
  const std::string head = BuildResponseHead(state, kNow);
  EXPECT_EQ(Value(head, "Location-Hint"), "/x");
  EXPECT_EQ(Value(head, "Orphan"), std::nullopt);
}

struct ApiExpiresCase {
  std::string name;
  double api_expires;
  std::string handler_head;
  std::optional<std::string> expected;
};

TEST_F(ResponseHeadTest, FileBackedApiAnswerGetsItsOwnExpiresUnlessTheHandlerSetOne) {
  // api_expires counts whole minutes: 2.9 becomes 120 s (08:51:37) and 90 becomes 5400 s
  // (10:19:37). Anything below one minute gives 0 s and no line. A handler's own Expires is
  // written by the header loop and suppresses ours.
  const std::vector<ApiExpiresCase> cases = {
      // clang-format off
      {.name = "minutes truncated", .api_expires = 2.9, .handler_head = "200_OK\r\n\r\n", .expected = "Sun, 06 Nov 1994 08:51:37 GMT"},
      {.name = "zero means none", .api_expires = 0, .handler_head = "200_OK\r\n\r\n", .expected = std::nullopt},
      {.name = "tiny means none", .api_expires = 1e-8, .handler_head = "200_OK\r\n\r\n", .expected = std::nullopt},
      {.name = "below a whole minute means none", .api_expires = 0.5, .handler_head = "200_OK\r\n\r\n", .expected = std::nullopt},
      {.name = "ninety minutes ahead", .api_expires = 90, .handler_head = "200_OK\r\n\r\n", .expected = "Sun, 06 Nov 1994 10:19:37 GMT"},
      {.name = "handler's own wins", .api_expires = 5, .handler_head = "200_OK\r\nExpires: never\r\n\r\n", .expected = "never"},
      // clang-format on
  };
  for (const ApiExpiresCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = FileAnswer();
    state.handler.is_dynamic = true;
    // A non-empty path with status 200 makes the answer file-backed, the case in which a dynamic
    // handler gets its own Expires and never a Last-Modified.
    state.answer.resource_path = "answer.json";
    state.handler.api_expires = c.api_expires;
    state.handler.output = ParseHeadBytes(c.handler_head, false, false);
    const std::string head = BuildResponseHead(state, kNow);
    EXPECT_EQ(Value(head, "Expires"), c.expected);
    EXPECT_EQ(Value(head, "Last-Modified"), std::nullopt);
    const std::vector<std::string> names = Names(head);
    // At most one Expires appears, so the handler's line and ours are never both written.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Expires"), c.expected ? 1 : 0);
  }
}

struct LengthCase {
  std::string name;
  std::string method;
  std::string body;
  std::vector<FileSlice> slices;  // body from file when not empty
  std::string resource;           // "file", "folder", "missing" or ""
  std::string expected;
};

TEST_F(ResponseHeadTest, ContentLengthIsTheBodyOrForHeadTheFileSize) {
  // Only a HEAD with a zero-length body falls back to the file's size, and the expectations give 0
  // for a missing file, a folder or no path. With slices the length is the sum of their lengths:
  // 10 + 5 = 15.
  const std::vector<LengthCase> cases = {
      // clang-format off
      {.name = "GET body", .method = "GET", .body = "abc", .slices = {}, .resource = "file", .expected = "3"},
      {.name = "GET empty body", .method = "GET", .body = "", .slices = {}, .resource = "file", .expected = "0"},
      {.name = "GET file slices", .method = "GET", .body = "", .slices = {{0, 10}, {20, 5}}, .resource = "file", .expected = "15"},
      {.name = "HEAD with body", .method = "HEAD", .body = "abc", .slices = {}, .resource = "file", .expected = "3"},
      {.name = "HEAD with file slices", .method = "HEAD", .body = "", .slices = {{100, 7}}, .resource = "file", .expected = "7"},
      {.name = "HEAD takes the file size", .method = "HEAD", .body = "", .slices = {}, .resource = "file", .expected = "1234"},
      {.name = "HEAD of nothing", .method = "HEAD", .body = "", .slices = {}, .resource = "", .expected = "0"},
      {.name = "HEAD of a vanished file", .method = "HEAD", .body = "", .slices = {}, .resource = "missing", .expected = "0"},
      {.name = "HEAD of a folder", .method = "HEAD", .body = "", .slices = {}, .resource = "folder", .expected = "0"},
      // clang-format on
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = FileAnswer();
    state.head.Method = c.method;
    state.answer.body = c.body;
    state.answer.body_from_file = !c.slices.empty();
    state.answer.file_slices = c.slices;
    state.answer.resource_path = c.resource == "file"      ? file_
                                 : c.resource == "folder"  ? dir_.File("folder")
                                 : c.resource == "missing" ? dir_.File("gone.html")
                                                           : "";
    EXPECT_EQ(Value(BuildResponseHead(state, kNow), "Content-length"), c.expected);
  }
}

struct ExpiresCase {
  std::string name;
  double expires;
  std::string expected;
};

TEST_F(ResponseHeadTest, ExpiresAddsWholeMinutesOfTheSetting) {
  // The number of seconds is whole minutes times 60, with the fraction dropped toward zero: 5.9
  // gives 300 s, 0.99 gives 0, -1.5 gives -60 s (08:48:37), and 1440 gives exactly one day later.
  const std::vector<ExpiresCase> cases = {
      // clang-format off
      {.name = "five", .expires = 5, .expected = "Sun, 06 Nov 1994 08:54:37 GMT"},
      {.name = "fraction dropped", .expires = 5.9, .expected = "Sun, 06 Nov 1994 08:54:37 GMT"},
      {.name = "zero", .expires = 0, .expected = std::string(kNowText)},
      {.name = "below a minute", .expires = 0.99, .expected = std::string(kNowText)},
      {.name = "negative toward zero", .expires = -1.5, .expected = "Sun, 06 Nov 1994 08:48:37 GMT"},
      {.name = "a day", .expires = 1440, .expected = "Mon, 07 Nov 1994 08:49:37 GMT"},
      // clang-format on
  };
  for (const ExpiresCase& c : cases) {
    SCOPED_TRACE(c.name);
    Process().Settings.Expires = c.expires;
    EXPECT_EQ(Value(BuildResponseHead(FileAnswer(), kNow), "Expires"), c.expected);
  }
}

TEST_F(ResponseHeadTest, AbsurdExpirySettingsStillGiveADate) {
  // Values beyond 100 years are clamped to that limit, and infinities or NaN count as 0, so the
  // conversion to seconds stays in range and each of these still yields a date.
  for (double minutes : {1e30, -1e30, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(minutes);
    Process().Settings.Expires = minutes;
    const std::optional<std::string> expires =
        Value(BuildResponseHead(FileAnswer(), kNow), "Expires");
    ASSERT_TRUE(expires.has_value());
    EXPECT_TRUE(expires->ends_with(" GMT")) << *expires;
  }
}

TEST_F(ResponseHeadTest, VanishedFileLeavesOutLastModified) {
  RequestState state = FileAnswer();
  // A path to a file that was never written has no last-write time, so Last-Modified is left out
  // while Expires is still computed from now.
  state.answer.resource_path = dir_.File("gone.html");
  const std::string head = BuildResponseHead(state, kNow);
  EXPECT_EQ(Value(head, "Last-Modified"), std::nullopt);
  EXPECT_EQ(Value(head, "Expires"), "Sun, 06 Nov 1994 08:54:37 GMT");
}

struct RangeCase {
  std::string name;
  std::vector<std::string> request_lines;
  std::string body;
  std::optional<std::string> expected;
  // By default, one accepted pair covering bytes 0 to 1, which the served case expects as "0-1".
  std::vector<BytePair> ranges = {{0, 1}};
};

TEST_F(ResponseHeadTest, ContentRangeFollowsTheRequestsRangeHeader) {
  // Content-Range appears only when the request has a Range line. "*" is written when the body is
  // empty or no pair was accepted, and the total after the slash comes from total_size, here 10.
  const std::vector<RangeCase> cases = {
      // clang-format off
      {.name = "served range", .request_lines = {"Range: bytes=0-1"}, .body = "ab", .expected = "bytes 0-1/10"},
      {.name = "unsatisfied range", .request_lines = {"Range: bytes=50-"}, .body = "", .expected = "bytes */10"},
      {.name = "no range asked", .request_lines = {}, .body = "ab", .expected = std::nullopt},
      {.name = "refused range keeping an in-memory page", .request_lines = {"Range: bytes=50-"},
       .body = "<html>", .expected = "bytes */10", .ranges = {}},
      // clang-format on
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = FileAnswer(c.request_lines);
    state.answer.body = c.body;
    state.answer.ranges = c.ranges;
    state.answer.total_size = 10;
    const std::string head = BuildResponseHead(state, kNow);
    EXPECT_EQ(Value(head, "Content-Range"), c.expected);
    if (c.expected) {
      const std::vector<std::string> names = Names(head);
      // With no Location line, Content-Range is the last line before Date and Server, third from
      // the end.
      EXPECT_EQ(names[names.size() - 3], "Content-Range") << "right before Date and Server";
    }
  }
}

struct LocationCase {
  std::string name;
  std::string location;
  std::string expected;
};

TEST_F(ResponseHeadTest, LocationIsPercentEncodedUtf8) {
  const std::vector<LocationCase> cases = {
      // clang-format off
      {.name = "Chinese path", .location = "/\xD6\xD0\xCE\xC4/", .expected = "/%E4%B8%AD%E6%96%87/"},
      {.name = "space, hash, percent", .location = "/a b#c%d", .expected = "/a%20b%23c%25d"},
      {.name = "other ASCII stays", .location = "http://h:8080/p?q=1&r=+;~", .expected = "http://h:8080/p?q=1&r=+;~"},
      // clang-format on
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeLocation(c.location), c.expected);
    RequestState state = FileAnswer();
    // The status text "301" starts with '3' and location_encoded is left false, so the head also
    // runs the location through EncodeLocation.
    state.answer.status = StatusFromText("301");
    state.answer.location = c.location;
    EXPECT_EQ(Value(BuildResponseHead(state, kNow), "Location"), c.expected);
  }
}

}  // namespace
}  // namespace zelmor
