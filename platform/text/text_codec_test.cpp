/*
 * Tests the GB18030 and UTF-8 conversions with tables of byte pairs that must convert exactly in
 * both directions. It also checks that each rejected byte becomes one replacement, that long or
 * fully invalid input grows the output buffer, and that many threads can convert at once without
 * sharing state.
 */
#include "platform/text/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelmor::platform {
namespace {

using namespace std::string_literals;

// Only pairs whose conversion is exact both ways belong here, because each is checked in both
// directions.
struct Pair {
  std::string name;
  std::string gb18030;
  std::string utf8;
};

TEST(TextCodecTest, ConvertsBothWays) {
  // The s suffix on the embedded-nul case keeps the bytes after the nul, which a plain literal
  // would cut off, so the case checks that the view's length, not a terminator, bounds the
  // conversion.
  const std::vector<Pair> cases = {
      // clang-format off
      {.name = "empty", .gb18030 = "", .utf8 = ""},
      {.name = "ascii", .gb18030 = "GET /index.html", .utf8 = "GET /index.html"},
      {.name = "two-byte chinese", .gb18030 = "\xd6\xd0\xce\xc4",
       .utf8 = "\xe4\xb8\xad\xe6\x96\x87"},
      {.name = "mixed with ascii", .gb18030 = "a\xd6\xd0/b.txt", .utf8 = "a\xe4\xb8\xad/b.txt"},
      {.name = "trail byte in the ascii range", .gb18030 = "\x81\x40", .utf8 = "\xe4\xb8\x82"},
      {.name = "full-width space", .gb18030 = "\xa1\xa1", .utf8 = "\xe3\x80\x80"},
      {.name = "euro sign", .gb18030 = "\xa2\xe3", .utf8 = "\xe2\x82\xac"},
      {.name = "four-byte sequence", .gb18030 = "\x94\x39\xfc\x36", .utf8 = "\xf0\x9f\x98\x80"},
      {.name = "two utf-8 bytes become four", .gb18030 = "\x81\x30\x81\x30",
       .utf8 = "\xc2\x80"},
      {.name = "embedded nul", .gb18030 = "a\0\xd6\xd0"s, .utf8 = "a\0\xe4\xb8\xad"s},
      // clang-format on
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Gb18030ToUtf8(c.gb18030), c.utf8);
    EXPECT_EQ(Utf8ToGb18030(c.utf8), c.gb18030);
  }
}

// One replacement per rejected byte: the cut three-byte sequence leaves two bytes, giving two
// replacements, and the encoded surrogate gives three. The byte after a rejected lead byte is
// kept, as the blank case shows.
TEST(TextCodecTest, InvalidBytesBecomeReplacements) {
  const std::string kFffd = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> gb_cases = {
      // clang-format off
      {.name = "lone 0x80", .input = "\x80", .expected = kFffd},
      {.name = "0xff between ascii", .input = "a\xff" "b", .expected = "a" + kFffd + "b"},
      {.name = "lead byte cut at the end", .input = "ab\xd6", .expected = "ab" + kFffd},
      {.name = "lead byte before a blank", .input = "\xd6 x", .expected = kFffd + " x"},
      // clang-format on
  };
  for (const Case& c : gb_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Gb18030ToUtf8(c.input), c.expected);
  }
  // U+FFFD in GB18030, one per rejected byte.
  const std::string kGbFffd = "\x84\x31\xa4\x37";
  const std::vector<Case> utf8_cases = {
      // clang-format off
      {.name = "cut sequence", .input = "x\xe4\xb8", .expected = "x" + kGbFffd + kGbFffd},
      {.name = "stray continuation", .input = "\x80z", .expected = kGbFffd + "z"},
      {.name = "encoded surrogate", .input = "\xed\xa0\x80", .expected = kGbFffd + kGbFffd + kGbFffd},
      {.name = "latin-1 byte", .input = "caf\xe9!", .expected = "caf" + kGbFffd + "!"},
      {.name = "0xff before a slash", .input = "/\xff/a?b", .expected = "/" + kGbFffd + "/a?b"},
      {.name = "overlong slash", .input = "\xc0\xaf", .expected = kGbFffd + kGbFffd},
      // clang-format on
  };
  for (const Case& c : utf8_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToGb18030(c.input), c.expected);
  }
}

// A real U+FFFD and a rejected byte produce the same bytes, and converting back yields U+FFFD for
// both.
TEST(TextCodecTest, ReplacementCharacterIsTheSameCharacterInBothEncodings) {
  const std::string gb_fffd = "\x84\x31\xa4\x37";
  const std::string utf8_fffd = "\xef\xbf\xbd";
  EXPECT_EQ(Utf8ToGb18030(utf8_fffd), gb_fffd);
  EXPECT_EQ(Gb18030ToUtf8(gb_fffd), utf8_fffd);
  // A rejected byte and a real U+FFFD come out alike, and neither brings a
  // "?" that would cut a request target.
  const std::string converted = Utf8ToGb18030("a\xff" + utf8_fffd);
  EXPECT_EQ(converted, "a" + gb_fffd + gb_fffd);
  EXPECT_EQ(converted.find('?'), std::string::npos);
  EXPECT_EQ(Gb18030ToUtf8(converted), "a" + utf8_fffd + utf8_fffd);
}

// 20000 two-byte characters are 40000 input bytes and fit the first guess of 2 × 40000 + 16. The
// 5000 invalid bytes need 15000 or 20000 output bytes against a first buffer of 10016, so these
// cases force the buffer to grow.
TEST(TextCodecTest, LongTextGrowsTheBuffer) {
  std::string utf8;
  std::string gb;
  for (int i = 0; i < 20000; ++i) {
    utf8 += "\xc2\x80";
    gb += "\x81\x30\x81\x30";
  }
  // EXPECT_TRUE on == avoids printing the huge strings when the check fails.
  EXPECT_TRUE(Utf8ToGb18030(utf8) == gb);
  EXPECT_TRUE(Gb18030ToUtf8(gb) == utf8);
  std::string invalid(5000, '\xff');
  EXPECT_EQ(Gb18030ToUtf8(invalid).size(), 5000u * 3);
  EXPECT_EQ(Utf8ToGb18030(invalid).size(), 5000u * 4);
}

TEST(TextCodecTest, ThreadsConvertAtTheSameTime) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread's texts differ by the number t × kRounds + i, so a mixed-up result would not
        // match.
        std::string gb = "\xd6\xd0" + std::to_string(t * kRounds + i) + "\xce\xc4";
        // Each thread counts failures in its own slot, so no shared counter is written
        // concurrently.
        if (Utf8ToGb18030(Gb18030ToUtf8(gb)) != gb) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zelmor::platform
