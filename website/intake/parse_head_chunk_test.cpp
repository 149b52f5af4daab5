// Feeds requests into a spool file the way arrivals do, cut at every
// possible point and at random multi-chunk partitions, and checks that the
// end of the head is found only once it is wholly on disk and that the head
// parsed from the spool is then the same as from the whole request.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "website/intake/file_search.h"
#include "website/intake/parse_head.h"

namespace zelmor {
namespace {

struct SpoolCase {
  std::string name;
  std::string request;
  bool with_body;
  std::string method;
  std::string path;
  std::string header;  // a header to look up
  std::string value;
};

const std::vector<SpoolCase>& Cases() {
  static const std::vector<SpoolCase> cases = {
      // clang-format off
      {.name = "plain GET", .request = "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
       .with_body = false, .method = "GET", .path = "/index.html", .header = "host", .value = "example.com"},
      {.name = "CR LF CR then LF", .request = "GET / HTTP/1.1\r\nA: 1\r\n\r\r\n\r\n",
       .with_body = false, .method = "GET", .path = "/", .header = "A", .value = "1"},
      {.name = "encoded target, repeated headers",
       .request = "get /%E4%B8%AD%20x?q=1 HTTP/1.0\r\nAccept: a\r\nAccept: b\r\nRange: bytes=0-\r\n\r\n",
       .with_body = false, .method = "GET", .path = "/\xD6\xD0 x", .header = "accept", .value = "a"},
      {.name = "POST with a body holding a blank line",
       .request = "POST /form HTTP/1.1\r\nContent-Length: 12\r\n\r\nab\r\n\r\ncd=ef&g",
       .with_body = true, .method = "POST", .path = "/form", .header = "Content-Length", .value = "12"},
      // clang-format on
  };
  return cases;
}

class SpoolChunkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Starts a new spool holding nothing.
  std::string NewSpool() {
    const std::string path = dir_.File("Data.tmp");
    platform::DeleteFile(path);
    return path;
  }

  static void ExpectSameHead(const RequestHead& a, const RequestHead& b) {
    EXPECT_EQ(a.Method, b.Method);
    EXPECT_EQ(a.Path, b.Path);
    EXPECT_EQ(a.Query, b.Query);
    EXPECT_EQ(a.Version, b.Version);
    EXPECT_EQ(a.Body, b.Body);
    EXPECT_EQ(a.HeaderNames, b.HeaderNames);
    EXPECT_EQ(a.HeaderValues, b.HeaderValues);
  }

  // Appends `chunks` one by one; after each checks that the end of the head
  // is found exactly when all of it has arrived.
  void Feed(const SpoolCase& c, const std::vector<std::string>& chunks) {
    const int64_t end = static_cast<int64_t>(c.request.find(kHeadEnd));
    const std::string spool = NewSpool();
    int64_t arrived = 0;
    for (const std::string& chunk : chunks) {
      ASSERT_TRUE(platform::AppendFile(spool, chunk));
      arrived += static_cast<int64_t>(chunk.size());
      const bool complete = arrived >= end + static_cast<int64_t>(kHeadEnd.size());
      ASSERT_EQ(FindInFile(spool, kHeadEnd, 0), complete ? end : -1) << "after " << arrived;
      if (complete) ExpectSameHead(ParseHead(spool, false), ParseHeadBytes(c.request, false));
    }
    const RequestHead head = ParseHead(spool, c.with_body);
    ExpectSameHead(head, ParseHeadBytes(c.request, c.with_body));
    EXPECT_EQ(head.Method, c.method);
    EXPECT_EQ(head.Path, c.path);
    EXPECT_EQ(GetHeader(head, c.header), c.value);
  }

  testing::TempDir dir_;
};

TEST_F(SpoolChunkTest, EverySplitIntoTwoArrivals) {
  for (const SpoolCase& c : Cases()) {
    for (size_t cut = 0; cut <= c.request.size(); ++cut) {
      SCOPED_TRACE(c.name + ", cut at " + std::to_string(cut));
      Feed(c, {c.request.substr(0, cut), c.request.substr(cut)});
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(SpoolChunkTest, RandomPartitionsIntoManyArrivals) {
  std::mt19937 random(20240229);  // fixed seed: the same partitions every run
  for (const SpoolCase& c : Cases()) {
    for (int round = 0; round < 25; ++round) {
      std::vector<std::string> chunks;
      size_t at = 0;
      while (at < c.request.size()) {
        const size_t size = std::uniform_int_distribution<size_t>(1, 6)(random);
        chunks.push_back(c.request.substr(at, size));
        at += size;
      }
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      Feed(c, chunks);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(SpoolChunkTest, ByteByByte) {
  for (const SpoolCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    for (char byte : c.request) chunks.emplace_back(1, byte);
    Feed(c, chunks);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zelmor
