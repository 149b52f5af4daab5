/*
 * Checks GzipBody by round trip and by size: each case is compressed, its first two bytes are
 * checked against the gzip magic, and the test helper Gunzip must inflate the result back to the
 * exact input. A second test requires repetitive text to shrink by more than four times and random
 * bytes not to shrink.
 */
#include "website/response/gzip_body.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "website/response/test_gunzip.h"

namespace zelmor {
namespace {

std::string RandomBytes(size_t count) {
  // A fixed seed makes the noise identical on every run, so the size check below cannot flake.
  std::mt19937 generator(7);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string Script(size_t count) {
  std::string text;
  for (int i = 0; text.size() < count; ++i)
    text += "function handler_" + std::to_string(i) + "(req) { return req.count * " +
            std::to_string(i % 17) + "; }\n";
  // The loop overshoots by up to one line; resize cuts the text to exactly `count` bytes.
  text.resize(count);
  return text;
}

struct RoundTripCase {
  std::string name;
  std::string input;
};

TEST(GzipBodyTest, DecompressesToTheInput) {
  const std::vector<RoundTripCase> cases = {
      // clang-format off
      {.name = "empty", .input = ""},
      {.name = "one byte", .input = "x"},
      {.name = "binary with zeros", .input = std::string("a\0b\0\xff", 5)},
      {.name = "64 KiB script", .input = Script(64 * 1024)},
      {.name = "3 MiB script", .input = Script(3 << 20)},
      {.name = "random", .input = RandomBytes(100000)},
      // clang-format on
  };
  for (const RoundTripCase& c : cases) {
    const std::string gz = GzipBody(c.input);
    ASSERT_GE(gz.size(), 18u) << c.name;  // gzip header and trailer
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b) << c.name;
    EXPECT_EQ(testing::Gunzip(gz), c.input) << c.name;
  }
}

TEST(GzipBodyTest, TextShrinksAndRandomDataDoesNot) {
  const std::string script = Script(64 * 1024);
  EXPECT_LT(GzipBody(script).size(), script.size() / 4);
  // Random bytes leave deflate nothing to remove, so the gzip framing makes the output at least as
  // large as the input.
  const std::string noise = RandomBytes(8192);
  EXPECT_GE(GzipBody(noise).size(), noise.size());
}

}  // namespace
}  // namespace zelmor
