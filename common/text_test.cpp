#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zelmor {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(TextTest, LeadingInteger) {
  struct Case {
    std::string name;
    std::string text;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "plain", .text = "80", .expected = 80},
      {.name = "leading blanks and tab", .text = " \t 42", .expected = 42},
      {.name = "plus sign", .text = "+7", .expected = 7},
      {.name = "minus sign", .text = "-15", .expected = -15},
      {.name = "stops at the first non-digit", .text = "404 Not Found", .expected = 404},
      {.name = "decimal point ends it", .text = "1.9", .expected = 1},
      {.name = "leading zeros", .text = "007", .expected = 7},
      {.name = "no digits", .text = "abc", .expected = 0},
      {.name = "empty", .text = "", .expected = 0},
      {.name = "sign alone", .text = "-", .expected = 0},
      {.name = "blank after the sign", .text = "- 5", .expected = 0},
      {.name = "full-width blank is no blank", .text = "\xa1\xa1" "5", .expected = 0},
      {.name = "largest value", .text = "9223372036854775807", .expected = kMax},
      {.name = "overflow saturates", .text = "99999999999999999999", .expected = kMax},
      {.name = "negative overflow saturates", .text = "-99999999999999999999", .expected = -kMax},
      {.name = "digits after overflow are consumed", .text = "99999999999999999999x1",
       .expected = kMax},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingInteger(c.text), c.expected) << c.name;
}

TEST(TextTest, LeadingDigitsTakesNoBlankOrSignBeforeThem) {
  struct Case {
    std::string text;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"3600", 3600},     {"12 seconds", 12}, {"007", 7}, {" 5", 0}, {"\t5", 0},
      {"+5", 0},          {"-5", 0},          {"", 0},    {"abc", 0},
      {"99999999999999999999", INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingDigits(c.text), c.expected) << c.text;
}

TEST(TextTest, TrimBlanks) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "spaces", .text = "  a b  ", .expected = "a b"},
      {.name = "full-width spaces", .text = "\xa1\xa1" "a\xa1\xa1", .expected = "a"},
      {.name = "mixed", .text = " \xa1\xa1 x \xa1\xa1 ", .expected = "x"},
      {.name = "tabs stay", .text = "\ta\t", .expected = "\ta\t"},
      {.name = "character ending in A1 stays", .text = "\xb0\xa1", .expected = "\xb0\xa1"},
      {.name = "character ending in A1 before a full-width space",
       .text = "\xb0\xa1\xa1\xa1", .expected = "\xb0\xa1"},
      {.name = "only blanks", .text = " \xa1\xa1 ", .expected = ""},
      {.name = "lone A1 byte stays", .text = "a\xa1", .expected = "a\xa1"},
      {.name = "empty", .text = "", .expected = ""},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(TrimBlanks(c.text), c.expected) << c.name;
}

TEST(TextTest, Split) {
  struct Case {
    std::string name;
    std::string text;
    std::string separator;
    bool drop_trailing_empty;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "empty pieces kept", .text = "a,b,,c", .separator = ",",
       .drop_trailing_empty = false, .expected = {"a", "b", "", "c"}},
      {.name = "trailing empty kept", .text = "a;b;", .separator = ";",
       .drop_trailing_empty = false, .expected = {"a", "b", ""}},
      {.name = "trailing empty dropped", .text = "a;b;", .separator = ";",
       .drop_trailing_empty = true, .expected = {"a", "b"}},
      {.name = "only the last empty piece is dropped", .text = "a;;", .separator = ";",
       .drop_trailing_empty = true, .expected = {"a", ""}},
      {.name = "empty text", .text = "", .separator = ";", .drop_trailing_empty = false,
       .expected = {""}},
      {.name = "empty text, trailing dropped", .text = "", .separator = ";",
       .drop_trailing_empty = true, .expected = {}},
      {.name = "multi-byte separator", .text = "Host\r\n\r\nAccept\r\n\r\n",
       .separator = "\r\n\r\n", .drop_trailing_empty = true, .expected = {"Host", "Accept"}},
      {.name = "field terminator", .text = "name-a|?|name-b|?|", .separator = "|?|",
       .drop_trailing_empty = true, .expected = {"name-a", "name-b"}},
      {.name = "no separator given", .text = "a;b", .separator = "",
       .drop_trailing_empty = false, .expected = {"a;b"}},
      // clang-format on
  };
  for (const Case& c : cases)
    EXPECT_EQ(Split(c.text, c.separator, c.drop_trailing_empty), c.expected) << c.name;
}

TEST(TextTest, ReplaceAll) {
  struct Case {
    std::string name;
    std::string text, from, to, expected;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "placeholder", .text = "Del %this%\\old.log", .from = "%this%", .to = "D:\\site",
       .expected = "Del D:\\site\\old.log"},
      {.name = "left to right without overlap", .text = "aaa", .from = "aa", .to = "b",
       .expected = "ba"},
      {.name = "replacement is not rescanned", .text = "ab", .from = "a", .to = "aa",
       .expected = "aab"},
      {.name = "not found", .text = "abc", .from = "x", .to = "y", .expected = "abc"},
      {.name = "empty from changes nothing", .text = "abc", .from = "", .to = "x",
       .expected = "abc"},
      {.name = "removal", .text = "a\"b\"", .from = "\"", .to = "", .expected = "ab"},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected) << c.name;
}

TEST(TextTest, StatusCode) {
  struct Case {
    std::string name;
    std::string text;
    int expected;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "status text", .text = "404 Not Found", .expected = 404},
      {.name = "code alone", .text = "200", .expected = 200},
      {.name = "handler status with underscores", .text = "302_Found", .expected = 302},
      {.name = "leading blank gives nothing", .text = " 500", .expected = 0},
      {.name = "no digits", .text = "OK", .expected = 0},
      {.name = "empty", .text = "", .expected = 0},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(StatusCode(c.text), c.expected) << c.name;
  EXPECT_GT(StatusCode("99999999999999999999 Huge"), 999) << "no overflow into a small code";
}

TEST(TextTest, CaseHelpersTouchAsciiLettersOnly) {
  EXPECT_EQ(ToLowerAscii("GET /Index.HTML"), "get /index.html");
  EXPECT_EQ(ToUpperAscii("post \xd6\xd0"), "POST \xd6\xd0");
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-length"));
  EXPECT_FALSE(EqualsIgnoreCase("Host", "Hosts"));
  EXPECT_TRUE(StartsWithIgnoreCase("multipart/form-data; boundary=x", "Multipart/"));
  EXPECT_FALSE(StartsWithIgnoreCase("multi", "multipart"));
  EXPECT_TRUE(IsAscii("abc"));
  EXPECT_FALSE(IsAscii("a\xd6\xd0"));
}

// A GB18030 trail byte may lie in the range of ASCII letters (0x81 0x41 is
// one character); folding it turns the character into another one.
TEST(TextTest, CaseHelpersLeaveDoubleByteCharactersAlone) {
  EXPECT_EQ(ToLowerAscii("\x81\x41"), "\x81\x41");
  EXPECT_EQ(ToUpperAscii("\x81\x61"), "\x81\x61");
  EXPECT_FALSE(EqualsIgnoreCase("\x81\x41", "\x81\x61"));
}

}  // namespace
}  // namespace zelmor

namespace zelmor {
namespace {

TEST(TextTest, BackslashesBecomeSlashesButDoubleByteCharactersSurvive) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "a\\b\\c", "a/b/c"},
      {"second byte 0x5C of a double-byte character", "\x81\x5C\\x", "\x81\x5C/x"},
      {"four-byte character", "\x81\x30\x81\x30\\", "\x81\x30\x81\x30/"},
      {"lead byte at the end", "a\\\x81", "a/\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlashesForBackslashes(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace zelmor

namespace zelmor {
namespace {

TEST(TextTest, CompareLoweredOrdersLikeTheLowerCasedTexts) {
  const struct {
    std::string a, b;
    int sign;
  } cases[] = {
      {"Host", "host", 0}, {"Accept", "host", -1},       {"x-b", "X-A", 1}, {"ab", "abc", -1},
      {"", "", 0},         {"\x81\x41", "\x81\x61", -1},  // trail bytes stay as they are
  };
  for (const auto& c : cases) {
    int order = CompareLowered(c.a, c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ((order > 0) - (order < 0),
              (ToLowerAscii(c.a) > ToLowerAscii(c.b)) - (ToLowerAscii(c.a) < ToLowerAscii(c.b)));
  }
}

}  // namespace
}  // namespace zelmor
