/*
 * Tests the request-head parser: ParseHeadBytes turns raw bytes into a RequestHead, ParseHead does
 * the same from a file, and GetHeader, PercentDecode and ParseQuery read the results. Table-driven
 * cases pin down several things: how the request line is split at single spaces, percent-decoded,
 * converted from UTF-8 to GB18030 and upper-cased; how header lines are trimmed, merged under one
 * name and sorted for lookup; and when the bytes after the blank line become the body. The file
 * tests check that reading a spool file gives exactly what parsing the same bytes in memory gives.
 */
#include "website/core/parse_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "website/core/file_search.h"
#include "website/core/test_request_head.h"

namespace zelmor {
namespace {

using testing::ExpectSameHead;

// "中" in UTF-8 and in GB18030.
constexpr std::string_view kZhongUtf8 = "\xE4\xB8\xAD";
constexpr std::string_view kZhongGb = "\xD6\xD0";

class ParseHeadTest : public ::testing::Test {
 protected:
  // Parses a request made of `request_line`, `header_lines` (each given
  // without its CR LF) and the blank line.
  static RequestHead Parse(std::string_view request_line,
                           const std::vector<std::string>& header_lines = {}) {
    std::string bytes(request_line);
    bytes += "\r\n";
    for (const std::string& line : header_lines) bytes += line + "\r\n";
    bytes += "\r\n";
    // The two-argument call leaves the case flag at its default, which the first table row shows
    // upper-cases the method ("get" becomes "GET"); no body is asked for, so each case checks only
    // the head.
    return ParseHeadBytes(bytes, false);
  }
};

// One request line and the four fields the parser is expected to fill from it.
struct RequestLineCase {
  std::string name;
  std::string line;
  std::string method;
  std::string path;
  std::string query;
  std::string version;
};

// Worked example from the table: "GET  /x" has two spaces, so the second word is empty and becomes
// the path, while "/x" is taken as the third word and upper-cased into the version "/X". One
// trailing blank adds no word, but two add an empty third word, which is reported as
// "#No_Version".
TEST_F(ParseHeadTest, SplitsAndDecodesTheRequestLine) {
  const std::vector<RequestLineCase> cases = {
      // clang-format off
      {.name = "decoded, upper-cased", .line = "get /a%20b?x=%41 http/1.1", .method = "GET", .path = "/a b", .query = "x=A", .version = "HTTP/1.1"},
      {.name = "backslash becomes slash", .line = "GET /a\\b HTTP/1.1", .method = "GET", .path = "/a/b", .query = "", .version = "HTTP/1.1"},
      {.name = "encoded backslash too", .line = "GET /a%5cb HTTP/1.1", .method = "GET", .path = "/a/b", .query = "", .version = "HTTP/1.1"},
      {.name = "backslash kept in the query", .line = "GET /a\\b?c\\d HTTP/1.1", .method = "GET", .path = "/a/b", .query = "c\\d", .version = "HTTP/1.1"},
      {.name = "bad escape dropped", .line = "GET /%zz HTTP/1.1", .method = "GET", .path = "/", .query = "", .version = "HTTP/1.1"},
      {.name = "escape cut at the end", .line = "GET /a%4 HTTP/1.1", .method = "GET", .path = "/a", .query = "", .version = "HTTP/1.1"},
      {.name = "decoded ? splits the query", .line = "GET /a%3Fb?c HTTP/1.1", .method = "GET", .path = "/a", .query = "b?c", .version = "HTTP/1.1"},
      {.name = "plus stays plus", .line = "GET /a+b?x=1+2 HTTP/1.1", .method = "GET", .path = "/a+b", .query = "x=1+2", .version = "HTTP/1.1"},
      {.name = "empty query after ?", .line = "GET /a? HTTP/1.1", .method = "GET", .path = "/a", .query = "", .version = "HTTP/1.1"},
      {.name = "UTF-8 escapes become GB18030", .line = "GET /%E4%B8%AD?q=%E4%B8%AD HTTP/1.1", .method = "GET", .path = "/" + std::string(kZhongGb), .query = "q=" + std::string(kZhongGb), .version = "HTTP/1.1"},
      {.name = "raw UTF-8 target like an encoded one", .line = "GET /" + std::string(kZhongUtf8) + ".html?a=" + std::string(kZhongUtf8) + " HTTP/1.1", .method = "GET", .path = "/" + std::string(kZhongGb) + ".html", .query = "a=" + std::string(kZhongGb), .version = "HTTP/1.1"},
      {.name = "0x5C inside a GB18030 character is not a backslash", .line = "GET /%E4%B9%97\\%E4%B9%97%5C HTTP/1.1", .method = "GET", .path = "/\x81\x5C/\x81\x5C/", .query = "", .version = "HTTP/1.1"},
      {.name = "byte that is not UTF-8 cuts nothing", .line = "GET /%FFindex.html HTTP/1.1", .method = "GET", .path = "/\x84\x31\xA4\x37index.html", .query = "", .version = "HTTP/1.1"},
      {.name = "not UTF-8 at the end, then a query", .line = "GET /index.html%FF?a=%FE HTTP/1.1", .method = "GET", .path = "/index.html\x84\x31\xA4\x37", .query = "a=\x84\x31\xA4\x37", .version = "HTTP/1.1"},
      {.name = "raw byte that is not UTF-8", .line = "GET /a\xC0" "b HTTP/1.1", .method = "GET", .path = "/a\x84\x31\xA4\x37" "b", .query = "", .version = "HTTP/1.1"},
      {.name = "fourth word ignored", .line = "GET / http/1.0 extra words", .method = "GET", .path = "/", .query = "", .version = "HTTP/1.0"},
      {.name = "two words, no version", .line = "GET /x", .method = "GET", .path = "/x", .query = "", .version = ""},
      {.name = "trailing blank not a word", .line = "GET /x ", .method = "GET", .path = "/x", .query = "", .version = ""},
      {.name = "empty third word", .line = "GET /x  ", .method = "GET", .path = "/x", .query = "", .version = "#No_Version"},
      {.name = "adjacent blanks make an empty word", .line = "GET  /x", .method = "GET", .path = "", .query = "", .version = "/X"},
      {.name = "method only", .line = "get", .method = "GET", .path = "", .query = "", .version = ""},
      {.name = "empty line", .line = "", .method = "", .path = "", .query = "", .version = ""},
      {.name = "tab is not a separator", .line = "GET\t/ HTTP/1.1", .method = "GET\t/", .path = "HTTP/1.1", .query = "", .version = ""},
      // clang-format on
  };
  for (const RequestLineCase& c : cases) {
    // SCOPED_TRACE puts the case name on every failure inside the loop, so a broken row is named
    // without stopping the others.
    SCOPED_TRACE(c.name);
    const RequestHead head = Parse(c.line);
    EXPECT_EQ(head.Method, c.method);
    EXPECT_EQ(head.Path, c.path);
    EXPECT_EQ(head.Query, c.query);
    EXPECT_EQ(head.Version, c.version);
  }
}

TEST_F(ParseHeadTest, MethodKeepsItsCaseWhenNotAskedToUpperCase) {
  // The third argument false keeps the first word as sent; the input is shaped like a status line,
  // and the parser splits it into words the same way.
  const RequestHead head = ParseHeadBytes("200_Ok x\r\nContent-Type: a\r\n\r\n", false, false);
  EXPECT_EQ(head.Method, "200_Ok");
  EXPECT_EQ(head.Path, "x");
}

// host and HOST merge under the spelling of their first line, their values joined by CR LF in line
// order; the lower-cased sort puts Accept before host.
TEST_F(ParseHeadTest, RepeatedHeaderLinesJoinUnderTheFirstSeenName) {
  const RequestHead head = Parse("GET / HTTP/1.1", {"host: x", "Accept: */*", "HOST: y"});
  EXPECT_EQ(head.HeaderNames, (std::vector<std::string>{"Accept", "host"}));
  EXPECT_EQ(head.HeaderValues, (std::vector<std::string>{"*/*", "x\r\ny"}));
}

// A header line is dropped when it has no colon, an empty name, or a value that is empty after
// trimming.
TEST_F(ParseHeadTest, IgnoresLinesWithoutNameOrValue) {
  const RequestHead head =
      Parse("GET / HTTP/1.1", {"Empty:", "Blank:   ", "no colon here", ": nameless", "Kept: 1"});
  EXPECT_EQ(head.HeaderNames, (std::vector<std::string>{"Kept"}));
  EXPECT_EQ(head.HeaderValues, (std::vector<std::string>{"1"}));
}

struct HeaderLineCase {
  std::string name;
  std::string line;
  std::string header;
  std::string value;
};

// Name and value are trimmed of ASCII and full-width spaces but never of tabs; the value starts
// after the first colon, keeps later colons and is converted to GB18030 like the request line.
TEST_F(ParseHeadTest, TrimsBlanksButNotTabsAndSplitsAtTheFirstColon) {
  const std::vector<HeaderLineCase> cases = {
      // clang-format off
      {.name = "spaces trimmed", .line = "  Name  :   value  ", .header = "Name", .value = "value"},
      {.name = "tabs kept", .line = "Name:\tvalue\t", .header = "Name", .value = "\tvalue\t"},
      {.name = "full-width spaces trimmed", .line = "Name: \xE3\x80\x80value\xE3\x80\x80", .header = "Name", .value = "value"},
      {.name = "later colons in the value", .line = "Host: example.com:8080", .header = "Host", .value = "example.com:8080"},
      {.name = "value converted to GB18030", .line = "X: " + std::string(kZhongUtf8), .header = "X", .value = std::string(kZhongGb)},
      // clang-format on
  };
  for (const HeaderLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestHead head = Parse("GET / HTTP/1.1", {c.line});
    // ASSERT rather than EXPECT, because the [0] indexing below needs the one entry to exist.
    ASSERT_EQ(head.HeaderNames.size(), 1u);
    EXPECT_EQ(head.HeaderNames[0], c.header);
    EXPECT_EQ(head.HeaderValues[0], c.value);
  }
}

// Worked order: "_under" (0x5F) comes before "a" (0x61), and "x-b" before "X_A" because "-" (0x2D)
// is below "_" once both are lower-cased. The GB18030 name comes last, since its high first byte
// is compared unsigned. The lookups use other spellings to show GetHeader searches by that same
// order.
TEST_F(ParseHeadTest, SortsNamesByLowerCasedBytesSoLookupFindsEveryOne) {
  // Upper-case letters sort before "_" unless lowered; GB18030 bytes sort
  // after ASCII only when compared unsigned.
  const std::string gb_name(kZhongGb);
  const RequestHead head =
      Parse("GET / HTTP/1.1",
            {"Zeta: 1", "_under: 2", std::string(kZhongUtf8) + ": 3", "x-b: 4", "X_A: 5", "a: 6"});
  EXPECT_EQ(head.HeaderNames,
            (std::vector<std::string>{"_under", "a", "x-b", "X_A", "Zeta", gb_name}));
  const std::vector<std::pair<std::string, std::string>> lookups = {
      {"zeta", "1"}, {"_UNDER", "2"}, {gb_name, "3"}, {"X-B", "4"}, {"x_a", "5"}, {"A", "6"}};
  for (const auto& [name, value] : lookups) EXPECT_EQ(GetHeader(head, name), value) << name;
}

TEST_F(ParseHeadTest, LookupFindsEveryNameAmongMany) {
  std::vector<std::string> lines;
  // Since 7 and 60 share no factor, i * 7 % 60 visits each of 0..59 once in scrambled order (H0,
  // H7, H14, ...), so the names arrive unsorted and none repeats.
  for (int i = 0; i < 60; ++i)
    lines.push_back("H" + std::to_string(i * 7 % 60) + ": v" + std::to_string(i));
  const RequestHead head = Parse("GET / HTTP/1.1", lines);
  ASSERT_EQ(head.HeaderNames.size(), 60u);
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(GetHeader(head, "h" + std::to_string(i * 7 % 60)), "v" + std::to_string(i));
  // H60 lies past the range and H is a prefix of every name; neither may match.
  EXPECT_EQ(GetHeader(head, "H60"), "");
  EXPECT_EQ(GetHeader(head, "H"), "");
}

struct OccurrenceCase {
  std::string name;
  int occurrence;
  std::string expected;
};

// The third argument of GetHeader picks one CR LF separated line of a joined value: 0 returns the
// whole value, counts past the last line clamp to the last, and counts below 1 give the first.
TEST_F(ParseHeadTest, GetHeaderPicksLinesOfARepeatedHeader) {
  const RequestHead head = Parse("GET / HTTP/1.1", {"Host: a", "Host: b", "Host: c"});
  const std::vector<OccurrenceCase> cases = {
      // clang-format off
      {.name = "whole value", .occurrence = 0, .expected = "a\r\nb\r\nc"},
      {.name = "first", .occurrence = 1, .expected = "a"},
      {.name = "second", .occurrence = 2, .expected = "b"},
      {.name = "last", .occurrence = 3, .expected = "c"},
      {.name = "beyond the last gives the last", .occurrence = 5, .expected = "c"},
      {.name = "negative counts as first", .occurrence = -2, .expected = "a"},
      // clang-format on
  };
  for (const OccurrenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetHeader(head, "HOST", c.occurrence), c.expected);
  }
  // Without the third argument the first line is returned, not the joined value.
  EXPECT_EQ(GetHeader(head, "Host"), "a");
  EXPECT_EQ(GetHeader(head, "Missing", 0), "");
  // A default RequestHead has no names, so any lookup on it returns empty text.
  EXPECT_EQ(GetHeader(RequestHead(), "Host"), "");
}

// The body runs to the end of the input and is not cut at Content-Length: the header says 9, while
// the body holds 11 bytes. A second blank line inside the body starts nothing new.
TEST_F(ParseHeadTest, BodyIsEverythingAfterTheFirstBlankLineAndOnlyWhenAsked) {
  const std::string bytes = "POST /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nx\r\n\r\nY: 1\r\n";
  const RequestHead with_body = ParseHeadBytes(bytes, true);
  EXPECT_EQ(with_body.Body, "x\r\n\r\nY: 1\r\n");
  EXPECT_EQ(GetHeader(with_body, "Y"), "") << "body lines are not headers";
  EXPECT_EQ(GetHeader(with_body, "Content-Length"), "9");

  // Without the body flag the bytes after the blank line are skipped, not parsed as headers.
  const RequestHead without_body = ParseHeadBytes(bytes, false);
  EXPECT_EQ(without_body.Body, "");
  EXPECT_EQ(GetHeader(without_body, "Y"), "");
}

// Unlike the head, the body is kept byte for byte, including the UTF-8 character and the 0xFF
// byte.
TEST_F(ParseHeadTest, BodyBytesAreNotConverted) {
  const std::string body = std::string(kZhongUtf8) + "\xff";
  EXPECT_EQ(ParseHeadBytes("POST / HTTP/1.1\r\n\r\n" + body, true).Body, body);
}

// With no blank line the head ends at the end of input, and the last line is taken without a CR
// LF; asking for a body then yields a wholly empty head.
TEST_F(ParseHeadTest, WithoutBlankLineTheWholeInputIsTheHeadUnlessBodyIsAsked) {
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX: last";
  const RequestHead head = ParseHeadBytes(bytes, false, false);
  EXPECT_EQ(head.Method, "HTTP/1.1");
  EXPECT_EQ(head.Path, "200");
  EXPECT_EQ(head.Version, "OK");
  EXPECT_EQ(GetHeader(head, "Content-Type"), "text/plain");
  EXPECT_EQ(GetHeader(head, "X"), "last");

  const RequestHead empty = ParseHeadBytes(bytes, true);
  ExpectSameHead(empty, RequestHead());
}

struct PercentCase {
  std::string name;
  std::string text;
  std::string expected;
};

// Every "%" starts a three-character escape, and the whole piece is dropped when the next two
// characters are not both hex digits or fewer than two remain. For example, "%%41" drops "%%4" and
// keeps "1". "+" is never turned into a space.
TEST(PercentDecodeTest, DecodesValidEscapesAndDropsBrokenOnes) {
  const std::vector<PercentCase> cases = {
      // clang-format off
      {.name = "plain", .text = "abc", .expected = "abc"},
      {.name = "upper and lower hex", .text = "%41%4a%4A", .expected = "AJJ"},
      {.name = "plus stays", .text = "a+b", .expected = "a+b"},
      {.name = "zero byte", .text = "%00", .expected = std::string(1, '\0')},
      {.name = "high bytes", .text = "%E4%B8%AD", .expected = std::string(kZhongUtf8)},
      {.name = "bad first digit drops three", .text = "%g1x", .expected = "x"},
      {.name = "bad second digit drops three", .text = "%1gx", .expected = "x"},
      {.name = "percent then escape", .text = "%%41", .expected = "1"},
      {.name = "one char left", .text = "a%4", .expected = "a"},
      {.name = "lone percent at the end", .text = "a%", .expected = "a"},
      {.name = "empty", .text = "", .expected = ""},
      // clang-format on
  };
  for (const PercentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentDecode(c.text), c.expected);
  }
}

struct QueryCase {
  std::string name;
  std::string query;
  std::vector<std::string> names;
  std::vector<std::string> values;
};

// Pieces are split at "&" or ";", then at their first "=", with blanks trimmed; an empty piece
// yields an empty name and value, except at the very end.
TEST(ParseQueryTest, SplitsAtAmpersandAndSemicolon) {
  const std::vector<QueryCase> cases = {
      // clang-format off
      {.name = "empty", .query = "", .names = {}, .values = {}},
      {.name = "two pairs", .query = "a=1&b=2", .names = {"a", "b"}, .values = {"1", "2"}},
      {.name = "semicolons", .query = "a=1;b=2", .names = {"a", "b"}, .values = {"1", "2"}},
      {.name = "empty piece in the middle counts", .query = "a=1&&b", .names = {"a", "", "b"}, .values = {"1", "", ""}},
      {.name = "leading empty piece counts", .query = "&a", .names = {"", "a"}, .values = {"", ""}},
      {.name = "trailing empty piece does not", .query = "a=1&", .names = {"a"}, .values = {"1"}},
      {.name = "split at the first equals", .query = "x=1=2", .names = {"x"}, .values = {"1=2"}},
      {.name = "blanks trimmed", .query = " a = b ", .names = {"a"}, .values = {"b"}},
      {.name = "duplicates kept in order", .query = "a=1&a=2", .names = {"a", "a"}, .values = {"1", "2"}},
      {.name = "no name", .query = "=v", .names = {""}, .values = {"v"}},
      // clang-format on
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefilled outputs show that ParseQuery replaces the vectors rather than appending to
    // them.
    std::vector<std::string> names = {"stale"};
    std::vector<std::string> values = {"stale"};
    ParseQuery(c.query, names, values);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(values, c.values);
  }
}

// Each test gets its own temporary folder; SetUp stops the test when it could not be made.
class ParseHeadFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  testing::TempDir dir_;
};

TEST_F(ParseHeadFileTest, FileAndBytesGiveTheSameHead) {
  const std::vector<std::string> contents = {
      "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n",
      "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc\r\n\r\nmore",
      "200 OK\r\nX: no blank line",
      "",
      "GET / HTTP/1.1\r\nBig: " + std::string(static_cast<size_t>(kSearchWindowBytes), 'v') +
          "\r\n\r\nbody",
  };
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir_.Write("spool", contents[i]);
    // Every combination of the body and upper-case flags is compared, including the input with no
    // blank line and the empty one.
    for (bool with_body : {false, true}) {
      for (bool upper : {false, true}) {
        ExpectSameHead(ParseHead(path, with_body, upper),
                       ParseHeadBytes(contents[i], with_body, upper));
      }
    }
  }
}

// An absent spool file yields the default head with or without the body flag, just like empty
// bytes.
TEST_F(ParseHeadFileTest, MissingFileParsesLikeEmptyContent) {
  ExpectSameHead(ParseHead(dir_.File("absent"), false), RequestHead());
  ExpectSameHead(ParseHead(dir_.File("absent"), true), RequestHead());
}

}  // namespace
}  // namespace zelmor
