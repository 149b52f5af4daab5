// Byte ranges and gzip through the built program: slices of a file (and of
// a 5 GiB sparse one) with their Content-Range, unusable and too many
// ranges, a range of a generated listing, and gzip bodies checked by
// decompressing them with the system's gzip tool.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

// Decodes `bytes` with `gzip -dc` (an inflater independent of the server's);
// nullopt when gzip rejects them.
std::optional<std::string> GunzipWithTool(const fs::path& dir, const std::string& bytes) {
  const fs::path input = dir / "body.gz";
  const fs::path output = dir / "body.out";
  WriteText(input, bytes);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char gzip[] = "gzip";
  char decompress[] = "-dc";
  char* argv[] = {gzip, decompress, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return ReadText(output);
}

// Site: a 1000-byte file, a 64 KiB script, a folder without index, and a
// 5 GiB sparse file whose last ten bytes are "0123456789".
class RangesAndCompression : public ::testing::Test {
 protected:
  static constexpr int64_t kBigSize = int64_t{5} << 30;

  void SetUp() override {
    const fs::path site = server_.site_dir();
    for (int i = 0; i < 1000; ++i) letters_ += static_cast<char>('a' + i % 26);
    WriteText(site / "letters.bin", letters_);
    for (int i = 0; script_.size() < 65536; ++i)
      script_ +=
          "function f" + std::to_string(i) + "(x) { return x * " + std::to_string(i % 9) + "; }\n";
    script_.resize(65536);
    WriteText(site / "app.js", script_);
    WriteText(site / "docs/one.txt", "1");
    WriteText(site / "docs/two.txt", "2");
    {
      std::ofstream big(site / "big.iso", std::ios::binary);
      big.seekp(kBigSize - 10);
      big.write("0123456789", 10);
    }
    big_ok_ = fs::file_size(site / "big.iso") == static_cast<uintmax_t>(kBigSize);
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
  }

  std::string Ask(const std::string& method, const std::string& target,
                  const std::string& extra_headers = "") {
    Client client(server_.port());
    EXPECT_TRUE(client.connected());
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                "\r\n");
    return client.ReadResponse(kAnswerMs, method == "HEAD");
  }
  std::string Get(const std::string& target, const std::string& extra_headers = "") {
    return Ask("GET", target, extra_headers);
  }

  ServerProcess server_;
  std::string letters_;
  std::string script_;
  bool big_ok_ = false;
};

struct RangeCase {
  std::string name;
  std::string range;
  std::string status;
  std::string content_range;
  std::string body;
};

TEST_F(RangesAndCompression, RangesOfAFile) {
  std::string many = "bytes=0-0";
  for (int i = 1; i < 101; ++i) many += ",0-0";
  const std::vector<RangeCase> cases = {
      // clang-format off
      {.name = "first 500", .range = "bytes=0-499", .status = "HTTP/1.1 206 Partial Content",
       .content_range = "bytes 0-499/1000", .body = letters_.substr(0, 500)},
      {.name = "suffix", .range = "bytes=-100", .status = "HTTP/1.1 206 Partial Content",
       .content_range = "bytes 900-999/1000", .body = letters_.substr(900)},
      {.name = "end past the file", .range = "bytes=0-9999",
       .status = "HTTP/1.1 206 Partial Content", .content_range = "bytes 0-9999/1000",
       .body = letters_},
      {.name = "two ranges", .range = "bytes=0-1,5-6", .status = "HTTP/1.1 206 Partial Content",
       .content_range = "bytes 0-1,5-6/1000", .body = "abfg"},
      {.name = "start at the size", .range = "bytes=1000-",
       .status = "HTTP/1.1 416 Range Not Satisfiable", .content_range = "bytes */1000",
       .body = ""},
      {.name = "backwards", .range = "bytes=5-2", .status = "HTTP/1.1 416 Range Not Satisfiable",
       .content_range = "bytes */1000", .body = ""},
      {.name = "101 ranges", .range = many, .status = "HTTP/1.1 416 Range Not Satisfiable",
       .content_range = "bytes */1000", .body = ""},
      // clang-format on
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = Get("/letters.bin", "Range: " + c.range + "\r\n");
    EXPECT_EQ(StatusLine(response), c.status);
    EXPECT_EQ(HeaderValue(response, "Content-Range"), c.content_range);
    EXPECT_EQ(HeaderValue(response, "Content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(Body(response), c.body);
  }
}

TEST_F(RangesAndCompression, RangeNearTheEndOfAFiveGibFile) {
  if (!big_ok_) GTEST_SKIP() << "no sparse 5 GiB file on this file system";
  const std::string tail = Get("/big.iso", "Range: bytes=5368709110-\r\n");
  EXPECT_EQ(StatusLine(tail), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(HeaderValue(tail, "Content-Range"), "bytes 5368709110-5368709119/5368709120");
  EXPECT_EQ(Body(tail), "0123456789");

  const std::string head = Ask("HEAD", "/big.iso");
  EXPECT_EQ(HeaderValue(head, "Content-length"), "5368709120");
}

TEST_F(RangesAndCompression, RangeOfAListingSlicesTheGeneratedPage) {
  const std::string page = Body(Get("/docs/"));
  ASSERT_GT(page.size(), 20u);
  const std::string response = Get("/docs/", "Range: bytes=0-9\r\n");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 206 Partial Content");
  // The page carries the time of the request, but not in its first bytes.
  EXPECT_EQ(Body(response), page.substr(0, 10));
  EXPECT_EQ(HeaderValue(response, "Content-Range"),
            "bytes 0-9/" + HeaderValue(Get("/docs/"), "Content-length"));
}

TEST_F(RangesAndCompression, ScriptIsSentGzippedAndDecompressesToTheFile) {
  const std::string first = Get("/app.js", "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderValue(first, "Content-Encoding"), "gzip");
  EXPECT_LT(Body(first).size(), script_.size() / 4);
  EXPECT_EQ(GunzipWithTool(server_.root(), Body(first)), script_);

  const std::string second = Get("/app.js", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(Body(second), Body(first));

  const std::string plain = Get("/app.js", "Accept-Encoding: identity, gzip\r\n");
  EXPECT_EQ(HeaderValue(plain, "Content-Encoding"), "identity");
  EXPECT_EQ(Body(plain), script_);

  const std::string head = Ask("HEAD", "/app.js", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(HeaderValue(head, "Content-Encoding"), "identity");
  EXPECT_EQ(HeaderValue(head, "Content-length"), "65536");
}

TEST_F(RangesAndCompression, GzippedRangeKeepsTheUncompressedPositions) {
  const std::string response = Get("/app.js", "Range: bytes=100-9999\r\nAccept-Encoding: gzip\r\n");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(HeaderValue(response, "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderValue(response, "Content-Range"), "bytes 100-9999/65536");
  EXPECT_EQ(GunzipWithTool(server_.root(), Body(response)), script_.substr(100, 9900));
}

}  // namespace
}  // namespace zelmor::e2e
