/*
 * Tests the type matcher, the coding negotiation and the whole compression stage. The negotiation
 * table hands NegotiateEncoding a lambda that counts its calls and returns gzip_size copies of
 * 'z'. This checks both the chosen coding and how often compression ran. A fixture then sets
 * process-wide settings, builds requests from raw head text and runs CompressResponse on in-memory
 * and file-backed bodies, checking the result with a real gunzip.
 */
#include "website/response/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"
#include "website/response/test_gunzip.h"

namespace zelmor {
namespace {

struct TypeCase {
  std::string name;
  std::string type;
  bool compressible;
};

TEST(IsCompressibleTypeTest, Table) {
  // The empty entry checks that blanks in the list are skipped. The upper-case "image/SVG+xml"
  // checks that a full-type entry is compared without regard to case.
  const std::vector<std::string> types = {"text", "", "application/javascript", "image/SVG+xml"};
  const std::vector<TypeCase> cases = {
      // clang-format off
      {.name = "word matches a prefix", .type = "text/html", .compressible = true},
      {.name = "word ignores case", .type = "TEXT/CSS", .compressible = true},
      {.name = "word with parameters", .type = "text/html; charset=utf-8", .compressible = true},
      {.name = "full type", .type = "application/javascript", .compressible = true},
      {.name = "full type ignores case", .type = "Application/JavaScript", .compressible = true},
      {.name = "upper-case entry", .type = "image/svg+xml", .compressible = true},
      {.name = "full type must be equal", .type = "application/javascript; charset=utf-8",
       .compressible = false},
      {.name = "unlisted", .type = "image/png", .compressible = false},
      {.name = "full type is not a prefix", .type = "application/java", .compressible = false},
      {.name = "empty type", .type = "", .compressible = false},
      // clang-format on
  };
  for (const TypeCase& c : cases)
    EXPECT_EQ(IsCompressibleType(c.type, types), c.compressible) << c.name;
  EXPECT_FALSE(IsCompressibleType("text/html", {""})) << "an empty entry matches nothing";
  EXPECT_FALSE(IsCompressibleType("text/html", {})) << "an empty list matches nothing";
}

struct NegotiationCase {
  std::string name;
  int64_t length;
  std::string accept;
  size_t gzip_size;  // what the stand-in compressor returns
  ContentCoding coding;
  int gzip_calls;
};

// Every case uses bounds of 4..512 KiB, so the edges lie at 4096 and 524288 bytes.
TEST(NegotiateEncodingTest, Table) {
  // In "not smaller twice compresses once" the first result of 6000 bytes fails the length test,
  // and the second token reuses it instead of calling the lambda again. In "parameter makes no
  // match" the whole text "gzip;q=1.0" is compared as one token.
  const std::vector<NegotiationCase> cases = {
      // clang-format off
      {.name = "gzip", .length = 5000, .accept = "gzip", .gzip_size = 100,
       .coding = ContentCoding::kGzip, .gzip_calls = 1},
      {.name = "gzip then deflate", .length = 5000, .accept = "gzip, deflate", .gzip_size = 100,
       .coding = ContentCoding::kGzip, .gzip_calls = 1},
      {.name = "unknown token first", .length = 5000, .accept = "br, gzip", .gzip_size = 100,
       .coding = ContentCoding::kGzip, .gzip_calls = 1},
      {.name = "letter case", .length = 5000, .accept = "GZip", .gzip_size = 100,
       .coding = ContentCoding::kGzip, .gzip_calls = 1},
      {.name = "blanks around tokens", .length = 5000, .accept = "  gzip  ,x", .gzip_size = 100,
       .coding = ContentCoding::kGzip, .gzip_calls = 1},
      {.name = "deflate alone", .length = 5000, .accept = "deflate", .gzip_size = 100,
       .coding = ContentCoding::kIdentity, .gzip_calls = 0},
      {.name = "empty header", .length = 5000, .accept = "", .gzip_size = 100,
       .coding = ContentCoding::kIdentity, .gzip_calls = 0},
      {.name = "identity first", .length = 5000, .accept = "identity, gzip", .gzip_size = 100,
       .coding = ContentCoding::kIdentity, .gzip_calls = 0},
      {.name = "parameter makes no match", .length = 5000, .accept = "gzip;q=1.0",
       .gzip_size = 100, .coding = ContentCoding::kIdentity, .gzip_calls = 0},
      {.name = "not smaller", .length = 5000, .accept = "gzip", .gzip_size = 5000,
       .coding = ContentCoding::kIdentity, .gzip_calls = 1},
      {.name = "not smaller twice compresses once", .length = 5000, .accept = "gzip, gzip",
       .gzip_size = 6000, .coding = ContentCoding::kIdentity, .gzip_calls = 1},
      {.name = "compressor failed", .length = 5000, .accept = "gzip", .gzip_size = 0,
       .coding = ContentCoding::kIdentity, .gzip_calls = 1},
      {.name = "below the minimum", .length = 3000, .accept = "gzip", .gzip_size = 100,
       .coding = ContentCoding::kIdentity, .gzip_calls = 0},
      {.name = "exactly the minimum", .length = 4096, .accept = "gzip", .gzip_size = 100,
       .coding = ContentCoding::kGzip, .gzip_calls = 1},
      {.name = "one byte below the minimum", .length = 4095, .accept = "gzip", .gzip_size = 100,
       .coding = ContentCoding::kIdentity, .gzip_calls = 0},
      {.name = "exactly the maximum", .length = 524288, .accept = "gzip", .gzip_size = 100,
       .coding = ContentCoding::kGzip, .gzip_calls = 1},
      {.name = "one byte above the maximum", .length = 524289, .accept = "gzip",
       .gzip_size = 100, .coding = ContentCoding::kIdentity, .gzip_calls = 0},
      // clang-format on
  };
  for (const NegotiationCase& c : cases) {
    int calls = 0;
    // The lambda captures `calls` and the case by reference, so each case starts counting from
    // zero.
    const Negotiated outcome = NegotiateEncoding(c.length, c.accept, GzipBounds{4, 512}, [&] {
      ++calls;
      return std::string(c.gzip_size, 'z');
    });
    EXPECT_EQ(outcome.coding, c.coding) << c.name;
    EXPECT_EQ(calls, c.gzip_calls) << c.name;
    // Identity answers must carry an empty body. A gzip answer must carry exactly the lambda's
    // output.
    const size_t body_size = c.coding == ContentCoding::kGzip ? c.gzip_size : 0;
    EXPECT_EQ(outcome.body.size(), body_size) << c.name;
  }
}

TEST(NegotiateEncodingTest, FractionalBoundsAreInclusive) {
  auto gzip = [] { return std::string("z"); };
  // 0.5 KiB is 512 bytes and 0.75 KiB is 768 bytes, so both ends are accepted. At 769 bytes, 769 -
  // 768 = 1 exceeds the slack and the answer is identity.
  EXPECT_EQ(NegotiateEncoding(512, "gzip", GzipBounds{0.5, 0.75}, gzip).coding,
            ContentCoding::kGzip);
  EXPECT_EQ(NegotiateEncoding(768, "gzip", GzipBounds{0.5, 0.75}, gzip).coding,
            ContentCoding::kGzip);
  EXPECT_EQ(NegotiateEncoding(769, "gzip", GzipBounds{0.5, 0.75}, gzip).coding,
            ContentCoding::kIdentity);
}

// The stage over in-memory and file-backed bodies with the default bounds.
class CompressResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Process settings are global, so they are reset here and again in TearDown to keep other
    // tests from seeing these types.
    Process().Settings = StartupSettings{};
    Process().Settings.GzipTypes = {"text", "application/javascript"};
    // Repeats short numbered lines until the text reaches 64 KiB, so gzip can shrink it well and
    // any substring is easy to check after decompression.
    for (int i = 0; text_.size() < 64 * 1024; ++i)
      text_ += "var item" + std::to_string(i) + " = compute(" + std::to_string(i % 13) + ");\n";
  }
  void TearDown() override { Process().Settings = StartupSettings{}; }

  // Builds a request from real head bytes. An empty `accept` leaves out the Accept-Encoding line
  // entirely.
  static RequestState Request(std::string_view method, std::string_view accept,
                              std::string_view type) {
    RequestState state;
    std::string head = std::string(method) + " /x HTTP/1.1\r\n";
    if (!accept.empty()) head += "Accept-Encoding: " + std::string(accept) + "\r\n";
    state.head = ParseHeadBytes(head + "\r\n", false);
    state.answer.status = StatusFromText("200");
    state.answer.content_type = type;
    return state;
  }
  RequestState FileRequest(std::string_view accept, std::vector<FileSlice> slices) {
    RequestState state = Request("GET", accept, "application/javascript");
    // Each file-backed request writes the file anew, so the body comes from disk through the slice
    // reader rather than from `answer.body`.
    state.answer.resource_path = dir_.Write("app.js", text_);
    state.answer.body_from_file = true;
    state.answer.file_slices = std::move(slices);
    return state;
  }

  testing::TempDir dir_;
  std::string text_;
};

TEST_F(CompressResponseTest, MemoryBodyIsGzippedAndDecompressesToItself) {
  RequestState state = Request("GET", "gzip, deflate", "text/html");
  // 5000 bytes lies inside the default bounds and is large enough to compress.
  state.answer.body = text_.substr(0, 5000);
  CompressResponse(state);
  EXPECT_EQ(state.answer.content_encoding, "gzip");
  EXPECT_LT(state.answer.body.size(), 5000u);
  EXPECT_EQ(testing::Gunzip(state.answer.body), text_.substr(0, 5000));
}

struct UntouchedCase {
  std::string name;
  std::string method;
  std::string type;
  std::string body;
};

TEST_F(CompressResponseTest, BodiesLeftAsIdentity) {
  // The fixed seed makes the 8000 random bytes the same on every run; gzip cannot make data like
  // this shorter, so the stage keeps identity.
  std::mt19937 generator(3);
  // Uses the default GzipMin; "too small" relies on 3000 bytes lying below it.
  std::string noise(8000, '\0');
  for (char& c : noise) c = static_cast<char>(generator());
  const std::vector<UntouchedCase> cases = {
      // clang-format off
      {.name = "HEAD", .method = "HEAD", .type = "text/html", .body = text_.substr(0, 5000)},
      {.name = "incompressible type", .method = "GET", .type = "image/png",
       .body = text_.substr(0, 5000)},
      {.name = "no type", .method = "GET", .type = "", .body = text_.substr(0, 5000)},
      {.name = "too small", .method = "GET", .type = "text/html", .body = text_.substr(0, 3000)},
      {.name = "data gzip cannot shrink", .method = "GET", .type = "text/plain", .body = noise},
      {.name = "empty body", .method = "GET", .type = "text/html", .body = ""},
      // clang-format on
  };
  for (const UntouchedCase& c : cases) {
    RequestState state = Request(c.method, "gzip", c.type);
    state.answer.body = c.body;
    // Cleared first so the check below proves that the stage itself writes "identity" on each
    // early return.
    state.answer.content_encoding = "";
    CompressResponse(state);
    EXPECT_EQ(state.answer.content_encoding, "identity") << c.name;
    EXPECT_EQ(state.answer.body, c.body) << c.name;
  }
}

TEST_F(CompressResponseTest, WholeFileIsReadCompressedAndMovedToMemory) {
  // A single slice from offset 0 with the full length serves the whole file.
  RequestState state = FileRequest("gzip", {{0, static_cast<int64_t>(text_.size())}});
  CompressResponse(state);
  EXPECT_EQ(state.answer.content_encoding, "gzip");
  EXPECT_FALSE(state.answer.body_from_file);
  EXPECT_TRUE(state.answer.file_slices.empty());
  // Once the body has moved into memory, the reported length must equal the compressed size.
  EXPECT_EQ(state.answer.BodyLength(), static_cast<int64_t>(state.answer.body.size()));
  EXPECT_EQ(testing::Gunzip(state.answer.body), text_);
}

TEST_F(CompressResponseTest, RangeSlicesAreCompressedAfterCuttingAndKeepTheirPositions) {
  RequestState state = FileRequest("gzip", {{100, 3000}, {20000, 3000}});
  // Each range is inclusive: 100..3099 covers the 3000 bytes of the first slice.
  state.answer.ranges = {{100, 3099}, {20000, 22999}};
  state.answer.total_size = static_cast<int64_t>(text_.size());
  CompressResponse(state);
  EXPECT_EQ(state.answer.content_encoding, "gzip");
  EXPECT_EQ(testing::Gunzip(state.answer.body),
            text_.substr(100, 3000) + text_.substr(20000, 3000));
  // Compression must leave the ranges and the total size untouched, so Content-Range still gives
  // positions in the uncompressed file.
  EXPECT_EQ(state.answer.ranges,
            (std::vector<std::pair<int64_t, int64_t>>{{100, 3099}, {20000, 22999}}));
  EXPECT_EQ(state.answer.total_size, static_cast<int64_t>(text_.size()));
}

TEST_F(CompressResponseTest, FileOverTheMaximumStaysOnDisk) {
  // A 16 KiB maximum is 16384 bytes, below the 65536 or more bytes of the file, so the lambda
  // never runs and nothing is read into memory.
  Process().Settings.GzipMax = 16;  // KiB, below the 64 KiB file
  RequestState state = FileRequest("gzip", {{0, static_cast<int64_t>(text_.size())}});
  CompressResponse(state);
  EXPECT_EQ(state.answer.content_encoding, "identity");
  EXPECT_TRUE(state.answer.body_from_file);
  EXPECT_TRUE(state.answer.body.empty());
}

TEST_F(CompressResponseTest, FileWithoutGzipClientStaysOnDisk) {
  // The empty accept value means no Accept-Encoding header is sent, so negotiation finds no gzip
  // token.
  RequestState state = FileRequest("", {{0, static_cast<int64_t>(text_.size())}});
  CompressResponse(state);
  EXPECT_EQ(state.answer.content_encoding, "identity");
  EXPECT_TRUE(state.answer.body_from_file);
}

}  // namespace
}  // namespace zelmor
