/*
 * Tests MultipartBoundary on Content-Type values and SplitMultipart on fixed cases, random bodies
 * and a 40 MiB body. Each split is compared with ReferenceSplit, which does the documented steps
 * on whole copies: remove closing delimiters, put CR LF in front, split at delimiters, drop the
 * first piece. Further tests check that parts are views into the body unless a closing delimiter
 * stands before its end, and that a rebuilt body survives a move.
 */
#include "website/extensions/multipart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/cpu_time.h"

namespace zelmor {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// Copies the views into strings so a result compares directly with a vector of expected strings.
std::vector<std::string> Owned(const MultipartParts& split) {
  return std::vector<std::string>(split.parts.begin(), split.parts.end());
}

// The split done the long way, step by step over whole copies.
std::vector<std::string> ReferenceSplit(std::string_view content_type, std::string_view body) {
  const std::string boundary = MultipartBoundary(content_type);
  std::string text = ReplaceAll(body, "\r\n--" + boundary + "--\r\n", "");
  text.insert(0, "\r\n");
  std::vector<std::string> pieces = Split(text, "\r\n--" + boundary + "\r\n");
  // The first piece is whatever preceded the first delimiter; dropping it means a body with no
  // delimiter yields no parts.
  pieces.erase(pieces.begin());
  return pieces;
}

TEST(MultipartBoundaryTest, FirstBoundaryParameterOfTheContentType) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string expected;
  };
  // The values follow ParseParameterList: ';' and '&' both end an item, only the first '=' splits
  // name from value, surrounding spaces are trimmed and quotes are kept.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "plain", .content_type = "multipart/form-data; boundary=abc", .expected = "abc"},
      {.name = "name case ignored", .content_type = "multipart/form-data; BOUNDARY=abc",
       .expected = "abc"},
      {.name = "spaces around", .content_type = "multipart/form-data ;  boundary =  abc  ",
       .expected = "abc"},
      {.name = "first one wins", .content_type = "x; boundary=a; boundary=b", .expected = "a"},
      {.name = "ampersand separates", .content_type = "x&boundary=a&b=c", .expected = "a"},
      {.name = "value up to the next separator", .content_type = "x; boundary=a=b;c",
       .expected = "a=b"},
      {.name = "quotes stay", .content_type = "x; boundary=\"q\"", .expected = "\"q\""},
      {.name = "absent", .content_type = "multipart/form-data", .expected = ""},
      {.name = "without value", .content_type = "x; boundary", .expected = ""},
      {.name = "empty header", .content_type = "", .expected = ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MultipartBoundary(c.content_type), c.expected);
  }
}

TEST(SplitMultipartTest, CutsTheBodyAtItsDelimiters) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::vector<std::string> parts;
  };
  const std::string text_part = "Content-Disposition: form-data; name=\"user\"\r\n\r\nbob";
  const std::string file_part =
      "Content-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline 1\r\nline 2\r\n";
  // In the joining case, removing "\r\n--XyZ--\r\n" turns "a\r\n--X" followed by "yZ\r\nb" into
  // "a\r\n--XyZ\r\nb", a new delimiter, so the parts are "a" and "b". With no boundary B is empty,
  // giving delimiter "\r\n--\r\n" and closing delimiter "\r\n----\r\n".
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "text field and file field",
       .content_type = std::string(kType),
       .body = "--XyZ\r\n" + text_part + "\r\n--XyZ\r\n" + file_part + "\r\n--XyZ--\r\n",
       .parts = {text_part, file_part}},
      {.name = "preamble is dropped",
       .content_type = std::string(kType),
       .body = "preamble\r\n--XyZ\r\n" + text_part + "\r\n--XyZ--\r\n",
       .parts = {text_part}},
      {.name = "missing final CR LF keeps the closing delimiter in the last part",
       .content_type = std::string(kType),
       .body = "--XyZ\r\n" + text_part + "\r\n--XyZ--",
       .parts = {text_part + "\r\n--XyZ--"}},
      {.name = "closing delimiter in the middle is removed, joining its neighbours",
       .content_type = std::string(kType),
       .body = "--XyZ\r\na\r\n--XyZ--\r\nb\r\n--XyZ\r\nc",
       .parts = {"ab", "c"}},
      {.name = "removal can join a new delimiter",
       .content_type = std::string(kType),
       .body = "--XyZ\r\na\r\n--X\r\n--XyZ--\r\nyZ\r\nb",
       .parts = {"a", "b"}},
      {.name = "delimiter at the very end gives an empty last part",
       .content_type = std::string(kType),
       .body = "--XyZ\r\na\r\n--XyZ\r\n",
       .parts = {"a", ""}},
      {.name = "no delimiter: no parts",
       .content_type = std::string(kType),
       .body = "just text",
       .parts = {}},
      {.name = "no boundary: the empty boundary's delimiters still cut",
       .content_type = "multipart/form-data",
       .body = "--\r\nx\r\n--\r\ny\r\n----\r\n",
       .parts = {"x", "y"}},
      {.name = "no boundary and no such lines: no parts",
       .content_type = "application/x-www-form-urlencoded",
       .body = "user=bob&x=1",
       .parts = {}},
      {.name = "boundary case matters in the body",
       .content_type = std::string(kType),
       .body = "--xyz\r\na\r\n--XyZ\r\nb",
       .parts = {"b"}},
      {.name = "empty body", .content_type = std::string(kType), .body = "", .parts = {}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Owned(SplitMultipart(c.content_type, c.body)), c.parts);
    // The reference is held to the same expectations, which lets it serve as the oracle for the
    // random test below.
    EXPECT_EQ(ReferenceSplit(c.content_type, c.body), c.parts);
  }
}

TEST(SplitMultipartTest, AgreesWithTheStepByStepSplitOnRandomBodies) {
  // Bodies built from delimiter pieces and filler, so that delimiters
  // overlap, touch, and form across removed closing delimiters.
  const std::vector<std::string> pieces = {
      "\r\n--ab\r\n", "\r\n--ab--\r\n", "--ab\r\n", "\r\n", "--", "ab", "a", "\r", "\n", "-", "x"};
  // A fixed seed repeats the same 20000 bodies on every run, so a printed failing body can be
  // reproduced.
  std::mt19937 random(20240501);
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) body += pieces[random() % pieces.size()];
    // Every seventh round has no boundary parameter, so splitting on the empty boundary's
    // delimiters is compared too.
    const std::string type = round % 7 == 0 ? "x" : "x; boundary=ab";
    ASSERT_EQ(Owned(SplitMultipart(type, body)), ReferenceSplit(type, body))
        << "body: " << ::testing::PrintToString(body);
  }
}

TEST(SplitMultipartTest, PartsOfAWellFormedBodyAreViewsIntoIt) {
  // The only closing delimiter ends the body, so no copy is made and both parts must lie within
  // the body's bytes.
  const std::string body = "--XyZ\r\nA: 1\r\n\r\nbob\r\n--XyZ\r\nB: 2\r\n\r\nfile\r\n--XyZ--\r\n";
  const MultipartParts split = SplitMultipart(kType, body);
  ASSERT_EQ(split.parts.size(), 2u);
  EXPECT_EQ(split.rebuilt, nullptr);
  for (std::string_view part : split.parts) {
    EXPECT_GE(part.data(), body.data());
    EXPECT_LE(part.data() + part.size(), body.data() + body.size());
  }
}

TEST(SplitMultipartTest, RebuiltBodySurvivesAMoveOfTheResult) {
  // The closing delimiter in the middle forces the rebuilt copy "--XyZ\r\nabcd\r\n--XyZ\r\nef";
  // after the move the views must still point into that heap string.
  const std::string body = "--XyZ\r\nab\r\n--XyZ--\r\ncd\r\n--XyZ\r\nef";
  MultipartParts split = SplitMultipart(kType, body);
  ASSERT_NE(split.rebuilt, nullptr);
  MultipartParts moved = std::move(split);
  EXPECT_EQ(Owned(moved), (std::vector<std::string>{"abcd", "ef"}));
}

TEST(SplitMultipartTest, TensOfMebibytesSplitInLinearTime) {
  // 40 MiB in 4 parts, the content full of near-delimiters ("\r\n--XyZ"
  // without the CR LF after it), which a search has to look at closely.
  constexpr size_t kPartBytes = 10 << 20;
  std::string content;
  content.reserve(kPartBytes);
  while (content.size() + 8 <= kPartBytes) content += "\r\n--XyZ-";
  std::string body;
  body.reserve(4 * (kPartBytes + 64));
  for (int i = 0; i < 4; ++i)
    body += "--XyZ\r\nH: " + std::to_string(i) + "\r\n\r\n" + content + "\r\n";
  // Dropping the last part's trailing CR LF lets the closing delimiter supply it, so the closing
  // delimiter ends the body and no rebuilt copy is needed.
  body.resize(body.size() - 2);
  body += "\r\n--XyZ--\r\n";

  // The processor time of this thread, which a loaded machine does not
  // stretch.
  const auto start = testing::ThreadCpuTime();
  const MultipartParts split = SplitMultipart(kType, body);
  const auto elapsed = testing::ThreadCpuTime() - start;

  ASSERT_EQ(split.parts.size(), 4u);
  EXPECT_EQ(split.parts[3].size(), content.size() + 8);  // "H: 3" and the blank line
  EXPECT_EQ(split.rebuilt, nullptr);
  // Measured about 0.2 s in a Debug build; a copy per part, or a search that
  // compares the whole pattern at every byte, takes many times that.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

}  // namespace
}  // namespace zelmor
