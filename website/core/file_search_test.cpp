#include "website/core/file_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zelmor {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string Write(std::string_view bytes) { return dir_.Write("data.bin", bytes); }

  // A file of `size` filler bytes with `pattern` written at each offset.
  std::string WriteWith(int64_t size, std::string_view pattern, std::vector<int64_t> offsets) {
    std::string bytes(static_cast<size_t>(size), 'x');
    for (int64_t at : offsets) bytes.replace(static_cast<size_t>(at), pattern.size(), pattern);
    return Write(bytes);
  }

  testing::TempDir dir_;
};

struct FindCase {
  std::string name;
  std::string content;
  std::string pattern;
  int64_t start;
  int64_t expected;
};

TEST_F(FileSearchTest, FindsFirstOccurrenceAtOrAfterStart) {
  const std::vector<FindCase> cases = {
      // clang-format off
      {.name = "at the beginning", .content = "\r\n\r\nrest", .pattern = "\r\n\r\n", .start = 0, .expected = 0},
      {.name = "after a partial match", .content = "GET /\r\n\r\r\n\r\n", .pattern = "\r\n\r\n", .start = 0, .expected = 8},
      {.name = "at the very end", .content = "GET / HTTP/1.1\r\n\r\n", .pattern = "\r\n\r\n", .start = 0, .expected = 14},
      {.name = "start skips an earlier match", .content = "ab--ab--ab", .pattern = "ab", .start = 1, .expected = 4},
      {.name = "start exactly on a match", .content = "ab--ab--ab", .pattern = "ab", .start = 4, .expected = 4},
      {.name = "start inside a match", .content = "abab", .pattern = "ab", .start = 3, .expected = -1},
      {.name = "negative start counts as zero", .content = "ab", .pattern = "ab", .start = -5, .expected = 0},
      {.name = "start at the end", .content = "ab", .pattern = "b", .start = 2, .expected = -1},
      {.name = "start beyond the end", .content = "ab", .pattern = "a", .start = 9, .expected = -1},
      {.name = "empty pattern", .content = "ab", .pattern = "", .start = 0, .expected = -1},
      {.name = "no match", .content = "GET / HTTP/1.1\r\n\r", .pattern = "\r\n\r\n", .start = 0, .expected = -1},
      {.name = "pattern longer than the file", .content = "\r\n", .pattern = "\r\n\r\n", .start = 0, .expected = -1},
      {.name = "empty file", .content = "", .pattern = "a", .start = 0, .expected = -1},
      {.name = "binary bytes", .content = std::string("\0\xff\0\r\n\r\n", 7), .pattern = "\r\n\r\n", .start = 0, .expected = 3},
      // clang-format on
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindInFile(Write(c.content), c.pattern, c.start), c.expected);
  }
}

TEST_F(FileSearchTest, MissingFileIsNotFound) {
  EXPECT_EQ(FindInFile(dir_.File("absent"), kBlankLine, 0), -1);
  EXPECT_EQ(FindInFile(dir_.path(), kBlankLine, 0), -1);
}

TEST_F(FileSearchTest, FindsMatchStraddlingEveryPointOfAWindowBoundary) {
  constexpr int64_t kBoundary = kSearchWindowBytes;
  for (int64_t before = 1; before < static_cast<int64_t>(kBlankLine.size()); ++before) {
    SCOPED_TRACE(before);
    const int64_t at = kBoundary - before;
    const std::string path = WriteWith(2 * kBoundary + 100, kBlankLine, {at});
    EXPECT_EQ(FindInFile(path, kBlankLine, 0), at);
    EXPECT_EQ(FindInFile(path, kBlankLine, at), at);
    EXPECT_EQ(FindInFile(path, kBlankLine, at + 1), -1);
  }
}

TEST_F(FileSearchTest, FindsMatchEndingOrStartingExactlyAtABoundary) {
  constexpr int64_t kBoundary = kSearchWindowBytes;
  const int64_t ending = kBoundary - static_cast<int64_t>(kBlankLine.size());
  EXPECT_EQ(FindInFile(WriteWith(kBoundary + 10, kBlankLine, {ending}), kBlankLine, 0), ending);
  EXPECT_EQ(FindInFile(WriteWith(kBoundary + 10, kBlankLine, {kBoundary}), kBlankLine, 0),
            kBoundary);
}

TEST_F(FileSearchTest, PartialMatchBeforeABoundaryDoesNotHideALaterOne) {
  constexpr int64_t kBoundary = kSearchWindowBytes;
  // "\r\n\r" closes window 0; window 1 starts with "x", not "\n".
  const int64_t later = 3 * kBoundary - 2;
  std::string bytes(static_cast<size_t>(3 * kBoundary + 7), 'x');
  bytes.replace(static_cast<size_t>(kBoundary - 3), 3, "\r\n\r");
  bytes.replace(static_cast<size_t>(later), kBlankLine.size(), kBlankLine);
  EXPECT_EQ(FindInFile(Write(bytes), kBlankLine, 0), later);
}

TEST_F(FileSearchTest, StartInALaterWindowSearchesFromThere) {
  constexpr int64_t kBoundary = kSearchWindowBytes;
  const std::vector<int64_t> matches = {10, kBoundary + 5, 2 * kBoundary - 1};
  const std::string path = WriteWith(3 * kBoundary, "ab", matches);
  EXPECT_EQ(FindInFile(path, "ab", 11), kBoundary + 5);
  EXPECT_EQ(FindInFile(path, "ab", kBoundary + 5), kBoundary + 5);
  EXPECT_EQ(FindInFile(path, "ab", kBoundary + 6), 2 * kBoundary - 1);
  EXPECT_EQ(FindInFile(path, "ab", 2 * kBoundary), -1);
}

struct RangeCase {
  std::string name;
  int64_t offset;
  int64_t length;
  bool limited;
  std::string expected;
};

TEST_F(FileSearchTest, ReadFileRangeCutsAndRefusesAsDocumented) {
  const std::string path = Write("0123456789");
  const std::vector<RangeCase> cases = {
      // clang-format off
      {.name = "limited inside", .offset = 2, .length = 3, .limited = true, .expected = "234"},
      {.name = "limited cut at the end", .offset = 7, .length = 50, .limited = true, .expected = "789"},
      {.name = "limited zero length", .offset = 2, .length = 0, .limited = true, .expected = ""},
      {.name = "not limited reads to the end", .offset = 6, .length = 0, .limited = false, .expected = "6789"},
      {.name = "not limited ignores the length", .offset = 6, .length = 1, .limited = false, .expected = "6789"},
      {.name = "whole file", .offset = 0, .length = 0, .limited = false, .expected = "0123456789"},
      {.name = "last byte", .offset = 9, .length = 1, .limited = true, .expected = "9"},
      {.name = "offset at the end", .offset = 10, .length = 1, .limited = true, .expected = ""},
      {.name = "offset at the end, not limited", .offset = 10, .length = 0, .limited = false, .expected = ""},
      {.name = "offset beyond the end", .offset = 11, .length = 1, .limited = false, .expected = ""},
      {.name = "negative offset", .offset = -1, .length = 3, .limited = true, .expected = ""},
      {.name = "negative length", .offset = 0, .length = -1, .limited = true, .expected = ""},
      {.name = "negative length, not limited", .offset = 0, .length = -1, .limited = false, .expected = ""},
      // clang-format on
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFileRange(path, c.offset, c.length, c.limited), c.expected);
  }
}

TEST_F(FileSearchTest, ReadFileRangeOfMissingFileIsEmpty) {
  EXPECT_EQ(ReadFileRange(dir_.File("absent"), 0, 10, true), "");
  EXPECT_EQ(ReadFileRange(dir_.File("absent"), 0, 0, false), "");
}

TEST_F(FileSearchTest, ReadFileRangeReadsAcrossManyWindows) {
  std::string bytes;
  for (int i = 0; bytes.size() < static_cast<size_t>(3 * kSearchWindowBytes); ++i)
    bytes += std::to_string(i) + ",";
  const std::string path = Write(bytes);
  EXPECT_EQ(ReadFileRange(path, 0, 0, false), bytes);
  EXPECT_EQ(ReadFileRange(path, kSearchWindowBytes - 3, kSearchWindowBytes + 6, true),
            bytes.substr(kSearchWindowBytes - 3, kSearchWindowBytes + 6));
}

}  // namespace
}  // namespace zelmor
