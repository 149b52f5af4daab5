/*
 * Checks the Range stage with tables of cases. ParseRanges turns header text into inclusive pairs
 * or a failure, and BuildRangeText joins pairs into text. ApplyRanges runs on a RequestState whose
 * head is parsed from raw request text. The ApplyRangesTest fixture points both process folders at
 * a temporary directory that holds a 1000-byte file, so the bytes that file slices would send can
 * be compared with substrings of that content. A 5 GiB sparse file carries 64-bit positions
 * through to the response head. In-memory cases show when a body already built is cut in place and
 * when it is kept.
 */
#include "website/response/byte_ranges.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"
#include "website/response/response_head.h"

namespace zelmor {
namespace {

using Pairs = std::vector<BytePair>;

// "bytes=0-0,0-0,..." with `count` ranges.
std::string ManyRanges(size_t count) {
  // The first item gets no leading comma, so `count` gives exactly `count` pairs of {0, 0}; a
  // count of 0 leaves "bytes=", which parses as an empty success.
  std::string header = "bytes=";
  for (size_t i = 0; i < count; ++i) header += (i ? ",0-0" : "0-0");
  return header;
}

// One row of the ParseRanges table; `name` tags each failed expectation.
struct ParseCase {
  std::string name;
  std::string header;
  int64_t total;
  std::optional<Pairs> expected;  // nullopt: the parse fails
};

TEST(ParseRangesTest, Table) {
  // Beyond the plain forms, these rows pin the parser's edges as they stand. The unit is found
  // anywhere in the value. A value without it is read from its fifth character on: "0-499" leaves
  // "9", an item with no dash, so it fails, and "0-1" leaves nothing, an empty success. A suffix
  // start is the total minus the suffix and may go negative: with total 0 and a suffix saturated
  // at INT64_MAX it is -INT64_MAX..-1, and with total -1 it is INT64_MIN..-2. Empty items neither
  // fail nor count toward the cap.
  const std::vector<ParseCase> cases = {
      // clang-format off
      {.name = "closed", .header = "bytes=0-499", .total = 1000, .expected = Pairs{{0, 499}}},
      {.name = "suffix", .header = "bytes=-100", .total = 1000, .expected = Pairs{{900, 999}}},
      {.name = "open", .header = "bytes=500-", .total = 1000, .expected = Pairs{{500, 999}}},
      {.name = "end past the size is kept", .header = "bytes=0-9999", .total = 1000,
       .expected = Pairs{{0, 9999}}},
      {.name = "two ranges in order", .header = "bytes=5-6,0-1", .total = 1000,
       .expected = Pairs{{5, 6}, {0, 1}}},
      {.name = "open at the size fails", .header = "bytes=1000-", .total = 1000, .expected = {}},
      {.name = "closed at the size fails", .header = "bytes=1000-1001", .total = 1000, .expected = {}},
      {.name = "end before start fails", .header = "bytes=5-2", .total = 1000, .expected = {}},
      {.name = "unit alone is an empty success", .header = "bytes=", .total = 1000,
       .expected = Pairs{}},
      {.name = "lone dash adds nothing", .header = "bytes=-", .total = 1000, .expected = Pairs{}},
      {.name = "empty items are skipped", .header = "bytes=,0-1,,", .total = 1000,
       .expected = Pairs{{0, 1}}},
      {.name = "item without dash fails", .header = "bytes=0-1,5", .total = 1000, .expected = {}},
      {.name = "third part is dropped", .header = "bytes=1-2-3", .total = 1000,
       .expected = Pairs{{1, 2}}},
      {.name = "leading blanks are skipped", .header = "bytes=0-1, 5-6", .total = 1000,
       .expected = Pairs{{0, 1}, {5, 6}}},
      {.name = "suffix longer than the resource", .header = "bytes=-2000", .total = 1000,
       .expected = Pairs{{-1000, 999}}},
      {.name = "unit found after other text", .header = "xbytes=3-4", .total = 1000,
       .expected = Pairs{{3, 4}}},
      // Without "bytes=" the value is read from its fifth character on.
      {.name = "no unit skips four characters", .header = "abcd10-20", .total = 1000,
       .expected = Pairs{{10, 20}}},
      {.name = "no unit cuts into the numbers", .header = "0-499", .total = 1000, .expected = {}},
      {.name = "unit is case-sensitive", .header = "BYTES=5-6", .total = 1000,
       .expected = Pairs{{0, 6}}},
      {.name = "short value without unit", .header = "0-1", .total = 1000, .expected = Pairs{}},
      {.name = "huge end saturates", .header = "bytes=0-99999999999999999999999", .total = 1000,
       .expected = Pairs{{0, INT64_MAX}}},
      {.name = "positions past 4 GiB", .header = "bytes=4294967296-4294967305",
       .total = int64_t{5} << 30, .expected = Pairs{{4294967296, 4294967305}}},
      {.name = "missing resource refuses a start", .header = "bytes=0-", .total = -1,
       .expected = {}},
      {.name = "empty resource refuses a start", .header = "bytes=0-0", .total = 0, .expected = {}},
      {.name = "suffix past INT64_MAX of an empty resource", .header = "bytes=-99999999999999999999",
       .total = 0, .expected = Pairs{{-INT64_MAX, -1}}},
      {.name = "suffix past INT64_MAX of a missing resource", .header = "bytes=-99999999999999999999",
       .total = -1, .expected = Pairs{{INT64_MIN, -2}}},
      {.name = "suffix of an empty resource", .header = "bytes=-5", .total = 0,
       .expected = Pairs{{-5, -1}}},
      {.name = "empty suffix of a missing resource", .header = "bytes=-0", .total = -1,
       .expected = Pairs{{-1, -2}}},
      {.name = "100 ranges are accepted", .header = ManyRanges(100), .total = 1000,
       .expected = Pairs(100, BytePair{0, 0})},
      {.name = "101 ranges fail", .header = ManyRanges(101), .total = 1000, .expected = {}},
      {.name = "empty items do not count toward the cap",
       .header = "bytes=" + std::string(500, ',') + "0-1", .total = 1000,
       .expected = Pairs{{0, 1}}},
      // clang-format on
  };
  // Comparing the optionals checks failures (nullopt against nullopt) and pair lists, order
  // included, in one expectation.
  for (const ParseCase& c : cases) {
    EXPECT_EQ(ParseRanges(c.header, c.total), c.expected) << c.name;
  }
}

TEST(BuildRangeTextTest, JoinsPairsWithoutSpaces) {
  // No pairs give an empty string, not a lone separator.
  EXPECT_EQ(BuildRangeText({}), "");
  EXPECT_EQ(BuildRangeText({{0, 1}, {5, 6}}), "0-1,5-6");
  // Positions past 32 bits print as full decimal numbers.
  EXPECT_EQ(BuildRangeText({{5368709110, 5368709119}}), "5368709110-5368709119");
}

// A request with a Range header over a temporary site; status texts carry
// no reason (no status.ini), so they are the bare codes.
class ApplyRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Both folders point at the temporary directory; TearDown clears them again, so no later test
    // in the process sees this test's folder.
    Process().InstanceFolder = dir_.path();
    Process().ServerDirectory = dir_.path();
    // Bytes cycle through a..z, so the byte at offset n is 'a' + n % 26 and any expected slice is
    // a substring of content_.
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    file_ = dir_.Write("file.bin", content_);
  }
  void TearDown() override {
    Process().InstanceFolder.clear();
    Process().ServerDirectory.clear();
  }

  static RequestState Request(std::string_view range, std::string status = "200") {
    RequestState state;
    // The Range value is put into a real request head, so ApplyRanges reads it exactly as it would
    // from a client.
    state.head =
        ParseHeadBytes("GET /f HTTP/1.1\r\nRange: " + std::string(range) + "\r\n\r\n", false);
    // The status set before the stage decides what ApplyRanges does with the result; see the 304,
    // 400, 401 and 404 rows.
    state.answer.status = StatusFromText(std::move(status));
    return state;
  }
  RequestState FileRequest(std::string_view range, std::string status = "200") const {
    RequestState state = Request(range, std::move(status));
    // A resource path naming the written file is what makes ApplyRanges answer with file slices
    // rather than a cut body.
    state.answer.resource_path = file_;
    return state;
  }
  // The bytes the body would send.
  static std::string BodyBytes(const RequestState& state) {
    // An in-memory body is already the bytes sent.
    if (!state.answer.body_from_file) return state.answer.body;
    std::string bytes;
    // Each slice is read at its offset and length and appended in order, as sending them would;
    // the sum is compared with substrings of content_.
    for (const FileSlice& slice : state.answer.file_slices)
      bytes += platform::ReadFileRange(state.answer.resource_path, slice.offset, slice.length);
    return bytes;
  }

  testing::TempDir dir_;
  std::string content_;
  std::string file_;
};

struct FileCase {
  std::string name;
  std::string range;
  // The status text set before ApplyRanges runs.
  std::string status_before;
  int status;
  Pairs ranges;
  std::string body;  // expected bytes, as offsets into the file content below
  // Whether the answer is still sent from the file; every failed parse leaves this false with an
  // empty body.
  bool from_file;
};

TEST_F(ApplyRangesTest, FileTable) {
  const std::string& f = content_;
  // A failed parse gives 416 with no ranges and an empty in-memory body, yet total_size is still
  // 1000. A 304 keeps its code and still gets the slices. On failure, 400 becomes 416 while 401
  // stays. "bytes=" succeeds with no pairs and sends nothing from the file. A suffix longer than
  // the file keeps its negative start in `ranges` and sends no bytes.
  const std::vector<FileCase> cases = {
      // clang-format off
      {.name = "first 500", .range = "bytes=0-499", .status_before = "200", .status = 206,
       .ranges = {{0, 499}}, .body = f.substr(0, 500), .from_file = true},
      {.name = "last 100", .range = "bytes=-100", .status_before = "200", .status = 206,
       .ranges = {{900, 999}}, .body = f.substr(900), .from_file = true},
      {.name = "from 500", .range = "bytes=500-", .status_before = "200", .status = 206,
       .ranges = {{500, 999}}, .body = f.substr(500), .from_file = true},
      {.name = "end past the file is cut in the slice only", .range = "bytes=0-9999",
       .status_before = "200", .status = 206, .ranges = {{0, 9999}}, .body = f,
       .from_file = true},
      {.name = "two ranges concatenated", .range = "bytes=0-1,5-6", .status_before = "200",
       .status = 206, .ranges = {{0, 1}, {5, 6}}, .body = f.substr(0, 2) + f.substr(5, 2),
       .from_file = true},
      {.name = "start at the size", .range = "bytes=1000-", .status_before = "200", .status = 416,
       .ranges = {}, .body = "", .from_file = false},
      {.name = "end before start", .range = "bytes=5-2", .status_before = "200", .status = 416,
       .ranges = {}, .body = "", .from_file = false},
      {.name = "unit alone", .range = "bytes=", .status_before = "200", .status = 206,
       .ranges = {}, .body = "", .from_file = true},
      {.name = "long suffix reads nothing from a file", .range = "bytes=-2000",
       .status_before = "200", .status = 206, .ranges = {{-1000, 999}}, .body = "",
       .from_file = true},
      {.name = "too many ranges", .range = ManyRanges(101), .status_before = "200", .status = 416,
       .ranges = {}, .body = "", .from_file = false},
      {.name = "304 keeps its status and gets the slices", .range = "bytes=0-1",
       .status_before = "304", .status = 304, .ranges = {{0, 1}}, .body = f.substr(0, 2),
       .from_file = true},
      {.name = "400 becomes 416 on failure", .range = "bytes=5-2", .status_before = "400",
       .status = 416, .ranges = {}, .body = "", .from_file = false},
      {.name = "401 stays on failure", .range = "bytes=5-2", .status_before = "401", .status = 401,
       .ranges = {}, .body = "", .from_file = false},
      // clang-format on
  };
  for (const FileCase& c : cases) {
    RequestState state = FileRequest(c.range, c.status_before);
    ApplyRanges(state);
    EXPECT_EQ(state.answer.status.code, c.status) << c.name;
    // The total is set in every case, failure included, so the head can state the size.
    EXPECT_EQ(state.answer.total_size, 1000) << c.name;
    EXPECT_EQ(state.answer.ranges, c.ranges) << c.name;
    EXPECT_EQ(state.answer.body_from_file, c.from_file) << c.name;
    EXPECT_EQ(BodyBytes(state), c.body) << c.name;
    // For "bytes=0-9999" this is 1000, not 10000: the pair keeps 9999, but its slice stops at the
    // end of the file.
    EXPECT_EQ(state.answer.BodyLength(), static_cast<int64_t>(c.body.size())) << c.name;
  }
}

TEST_F(ApplyRangesTest, FileSlicesAreNotLoadedIntoMemory) {
  // 10-19 is offset 10, length 19 - 10 + 1 = 10. The suffix of 5 from a 1000-byte file starts at
  // 995, length 5.
  RequestState state = FileRequest("bytes=10-19,-5");
  ApplyRanges(state);
  ASSERT_TRUE(state.answer.body_from_file);
  // File slices leave the in-memory body empty; the bytes are only read when the answer is sent.
  EXPECT_TRUE(state.answer.body.empty());
  ASSERT_EQ(state.answer.file_slices.size(), 2u);
  EXPECT_EQ(state.answer.file_slices[0].offset, 10);
  EXPECT_EQ(state.answer.file_slices[0].length, 10);
  EXPECT_EQ(state.answer.file_slices[1].offset, 995);
  EXPECT_EQ(state.answer.file_slices[1].length, 5);
}

TEST_F(ApplyRangesTest, FiveGibSparseFileIsRangedWith64BitPositions) {
  constexpr int64_t kSize = int64_t{5} << 30;
  const std::string big = dir_.File("big.iso");
  // An empty file truncated up to 5 GiB gets its size without 5 GiB of data being written.
  ASSERT_TRUE(platform::WriteFile(big, ""));
  ASSERT_TRUE(platform::TruncateFile(big, kSize));
  {
    // Ten digits fill the last ten bytes and "FOUR" starts at 4 GiB; every other byte reads as
    // zero.
    std::fstream out(big, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(kSize - 10);
    out.write("0123456789", 10);
    out.seekp(int64_t{4} << 30);
    out.write("FOUR", 4);
  }

  // A suffix of 10 from 5368709120 bytes starts at 5368709110, so it reads exactly the ten digits.
  RequestState tail = Request("bytes=-10");
  tail.answer.resource_path = big;
  ApplyRanges(tail);
  EXPECT_EQ(tail.answer.status.code, 206);
  EXPECT_EQ(tail.answer.total_size, kSize);
  EXPECT_EQ(BodyBytes(tail), "0123456789");

  // 4294967296-4294967299 reads "FOUR". 5368709115-99999999999 reads the last five bytes, "56789",
  // because only the slice stops at the file end. The body is 9 bytes.
  RequestState middle = Request("bytes=4294967296-4294967299,5368709115-99999999999");
  middle.answer.resource_path = big;
  ApplyRanges(middle);
  EXPECT_EQ(BodyBytes(middle), "FOUR56789");
  // With identity encoding, the head's Content-length is the 9 slice bytes. Content-Range lists
  // both pairs as asked, the second with its end past the size, over the total 5368709120.
  middle.answer.content_encoding = "identity";
  const std::string head = BuildResponseHead(middle, 0);
  EXPECT_NE(head.find("\r\nContent-length: 9\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Range: bytes 4294967296-4294967299,5368709115-99999999999/"
                      "5368709120\r\n"),
            std::string::npos)
      << head;

  RequestState past = Request("bytes=5368709120-");
  past.answer.resource_path = big;
  ApplyRanges(past);
  EXPECT_EQ(past.answer.status.code, 416);
  past.answer.content_encoding = "identity";
  EXPECT_NE(BuildResponseHead(past, 0).find("\r\nContent-Range: bytes */5368709120\r\n"),
            std::string::npos);
}

struct MemoryCase {
  std::string name;
  std::string range;
  std::string status_before;
  int status;
  std::string body;
};

TEST_F(ApplyRangesTest, InMemoryBodyTable) {
  const std::string page = "<html>listing</html>";  // 20 bytes
  // "0-0,19-99" gives the first byte and the last byte (index 19), since the end is cut at the
  // page. A suffix longer than the page yields the whole page here, while the same request against
  // a file sends nothing. A 416 keeps the page as its body, and a 404 page is neither cut nor
  // changed to 206.
  const std::vector<MemoryCase> cases = {
      // clang-format off
      {.name = "head of the page", .range = "bytes=0-5", .status_before = "200", .status = 206,
       .body = "<html>"},
      {.name = "suffix", .range = "bytes=-7", .status_before = "200", .status = 206,
       .body = "</html>"},
      {.name = "two ranges", .range = "bytes=0-0,19-99", .status_before = "200", .status = 206,
       .body = "<>"},
      {.name = "long suffix is the whole page", .range = "bytes=-2000", .status_before = "200",
       .status = 206, .body = page},
      {.name = "416 keeps the page", .range = "bytes=20-", .status_before = "200", .status = 416,
       .body = page},
      {.name = "an error page is not cut", .range = "bytes=0-5", .status_before = "404",
       .status = 404, .body = page},
      // clang-format on
  };
  for (const MemoryCase& c : cases) {
    RequestState state = Request(c.range, c.status_before);
    state.answer.body = page;
    ApplyRanges(state);
    EXPECT_EQ(state.answer.status.code, c.status) << c.name;
    // The total is the page length before any cut.
    EXPECT_EQ(state.answer.total_size, 20) << c.name;
    // With no resource path, the body never turns into file slices.
    EXPECT_FALSE(state.answer.body_from_file) << c.name;
    EXPECT_EQ(state.answer.body, c.body) << c.name;
  }
}

TEST_F(ApplyRangesTest, PathThatNamesNoFileSlicesTheBodyInMemory) {
  // A handler's output and a directory (the slash redirect) are not files;
  // their bodies are in memory. A handler's path is "." + its type word,
  // even when a file of that name happens to exist.
  RequestState api = Request("bytes=0-1");
  // A dynamic handler's body is cut in memory even though its path names a real file; the total 7
  // is the length of {"a":1}, and 0-1 keeps its first two bytes.
  api.handler.is_dynamic = true;
  api.answer.resource_path = dir_.Write(".json", "a file that is not the answer");
  api.answer.body = "{\"a\":1}";
  ApplyRanges(api);
  EXPECT_EQ(api.answer.status.code, 206);
  EXPECT_EQ(api.answer.total_size, 7);
  EXPECT_EQ(api.answer.body, "{\"");

  // A 301 whose path is a directory keeps its code, yet its in-memory body is cut to bytes 0-2,
  // unlike the 404 page above.
  RequestState folder = Request("bytes=0-2", "301");
  folder.answer.resource_path = dir_.path();
  folder.answer.body = "301 Moved";
  ApplyRanges(folder);
  EXPECT_EQ(folder.answer.status.code, 301);
  EXPECT_FALSE(folder.answer.body_from_file);
  EXPECT_EQ(folder.answer.body, "301");
}

}  // namespace
}  // namespace zelmor
