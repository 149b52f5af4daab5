// Feeds requests into a connection's spool the way arrivals do, cut at every
// possible point and at fixed-seed multi-chunk partitions, and runs intake
// after each arrival as the server does: intake must wait until the whole
// request is on disk and then accept it with the same head as the whole
// request parses to, moving it out of Data.tmp.
#include "website/intake/request_intake.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/test_request_head.h"
#include "website/intake/spool.h"

namespace zelmor {
namespace {

using testing::ExpectSameHead;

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
       .request = "POST /form HTTP/1.1\r\nContent-Length: 13\r\n\r\nab\r\n\r\ncd=ef&g",
       .with_body = true, .method = "POST", .path = "/form", .header = "Content-Length", .value = "13"},
      // clang-format on
  };
  return cases;
}

class IntakeChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Process().InstanceFolder = dir_.path();
  }
  void TearDown() override { Process().InstanceFolder.clear(); }

  // A new connection with an empty spool; then `chunks` arrive one by one,
  // each followed by a run of intake. Intake must wait until every byte is
  // there and then accept the request.
  void Feed(const SpoolCase& c, const std::vector<std::string>& chunks) {
    ConnectionSpool spool;
    spool.ray = kRay;
    spool.address = "127.0.0.1:50000";
    ResetSpool(spool);
    IntakeInput input;
    input.slot.Ray = kRay;
    input.slot.Address = spool.address;
    input.spool = &spool;

    size_t arrived = 0;
    for (const std::string& chunk : chunks) {
      if (chunk.empty()) continue;  // an arrival always brings bytes
      input.arrived = chunk;
      arrived += chunk.size();
      RequestState state;
      const IntakeResult result = RunIntake(input, state);
      if (arrived < c.request.size()) {
        ASSERT_EQ(result.outcome, IntakeOutcome::kWait) << "after " << arrived << " bytes";
        // An incomplete request waits on disk.
        ASSERT_EQ(result.incomplete, static_cast<int64_t>(arrived));
        ASSERT_EQ(platform::ReadFile(SpoolFile(kRay, "Data.tmp")).value_or(""),
                  c.request.substr(0, arrived));
        continue;
      }
      ASSERT_EQ(result.outcome, IntakeOutcome::kAccepted);
      EXPECT_EQ(result.leftover, 0);
      EXPECT_EQ(result.incomplete, 0);
      EXPECT_EQ(state.spool_size, static_cast<int64_t>(c.request.size()));
      ExpectSameHead(state.head, ParseHeadBytes(c.request, c.with_body));
      EXPECT_EQ(state.head.Method, c.method);
      EXPECT_EQ(state.head.Path, c.path);
      EXPECT_EQ(GetHeader(state.head, c.header), c.value);
      // The request left Data.tmp; its body is in Body.tmp.
      EXPECT_FALSE(platform::PathExists(SpoolFile(kRay, "Data.tmp")));
      EXPECT_EQ(platform::ReadFile(SpoolFile(kRay, "Body.tmp")).value_or("<missing>"),
                state.head.Body);
    }
  }

  static constexpr int kRay = 7;
  testing::TempDir dir_;
};

TEST_F(IntakeChunkTest, EverySplitIntoTwoArrivals) {
  for (const SpoolCase& c : Cases()) {
    for (size_t cut = 0; cut <= c.request.size(); ++cut) {
      SCOPED_TRACE(c.name + ", cut at " + std::to_string(cut));
      Feed(c, {c.request.substr(0, cut), c.request.substr(cut)});
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(IntakeChunkTest, RandomPartitionsIntoManyArrivals) {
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

TEST_F(IntakeChunkTest, ByteByByte) {
  for (const SpoolCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    for (char byte : c.request) chunks.emplace_back(1, byte);
    Feed(c, chunks);
    if (HasFatalFailure()) return;
  }
}

// IP.txt and the access log keep the address as the connection layer wrote
// it; handlers and the probe check get the address alone.
TEST_F(IntakeChunkTest, TheClientsAddressIsKeptWholeAndItsIpWithoutPortOrBrackets) {
  struct Case {
    std::string address;
    std::string ip;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"127.0.0.1:50000", "127.0.0.1"},
      {"[::1]:50000", "::1"},
      {"[2001:db8::7]:443", "2001:db8::7"},
      {"[fe80::1%eth0]:50000", "fe80::1%eth0"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ConnectionSpool spool;
    spool.ray = kRay;
    spool.address = c.address;
    ResetSpool(spool);
    IntakeInput input;
    input.slot.Ray = kRay;
    input.slot.Address = c.address;
    input.spool = &spool;
    input.arrived = "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n";
    RequestState state;
    ASSERT_EQ(RunIntake(input, state).outcome, IntakeOutcome::kAccepted);
    EXPECT_EQ(state.client.address, c.address);
    EXPECT_EQ(state.client.ip, c.ip);
    EXPECT_EQ(state.host, "[::1]:8080");
    EXPECT_EQ(platform::ReadFile(SpoolFile(kRay, "IP.txt")).value_or("<missing>"), c.address);
  }
}

// A spool file that cannot be written (a folder stands in its place) is
// answered with the spool error naming it, and the connection goes on. An
// append to Data.tmp is tried kAppendAttempts times first: each look but
// the last says to try again (the schedule waits between them) and keeps
// or gives back the bytes it was given.
TEST_F(IntakeChunkTest, FailedSpoolWriteIsAnsweredWithTheSpoolError) {
  struct Case {
    std::string name;
    std::string blocked;  // the file that cannot be written; "" for the folder
    std::vector<std::string> chunks;
    std::string detail;
    int looks = 1;  // of the last chunk
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "body file", .blocked = "Body.tmp", .chunks = {"POST /f HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"},
       .detail = "Failed to write data in &quot;7\\Body.tmp&quot;, data length is 2."},
      {.name = "incomplete request", .blocked = "Data.tmp", .chunks = {"GET / HTTP/1.1\r\n"},
       .detail = "Failed to write data in &quot;7\\Data.tmp&quot;, data length is 16.",
       .looks = kAppendAttempts},
      // A request that arrived whole is written once, to its stamped file:
      // that write is tried as often, and named as Data.tmp.
      {.name = "whole request, no folder", .blocked = "", .chunks = {"GET / HTTP/1.1\r\n\r\n"},
       .detail = "Failed to write data in &quot;7\\Data.tmp&quot;, data length is 18.",
       .looks = kAppendAttempts},
      {.name = "incomplete request, no folder", .blocked = "", .chunks = {"GET / HTTP/1.1\r\n"},
       .detail = "Failed to write data in &quot;7\\Data.tmp&quot;, data length is 16.",
       .looks = kAppendAttempts},
      // clang-format on
  };
  testing::TempDir server;
  Process().ServerDirectory = server.path();
  platform::CreateDirectory(server.File("WebsiteSettings"));
  server.Write("WebsiteSettings/500.shtml", "<p><!-- Detail --></p>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSpool spool;
    spool.ray = kRay;
    spool.address = "127.0.0.1:50000";
    ResetSpool(spool);
    const std::string blocked = c.blocked.empty() ? SpoolFolder(kRay) : SpoolFile(kRay, c.blocked);
    platform::RemoveDirectoryTree(blocked);
    if (c.blocked.empty()) {
      ASSERT_TRUE(platform::WriteFile(blocked, "a file where the folder must go"));
    } else {
      ASSERT_TRUE(platform::CreateDirectory(blocked));
    }
    IntakeInput input;
    input.slot.Ray = kRay;
    input.slot.Address = spool.address;
    input.spool = &spool;
    IntakeResult result;
    RequestState state;
    int looks = 0;
    for (const std::string& chunk : c.chunks) {
      input.arrived = chunk;
      looks = 0;
      for (input.attempt = 1; input.attempt <= kAppendAttempts; ++input.attempt) {
        state = RequestState{};
        result = RunIntake(input, state);
        ++looks;
        if (!result.try_again) break;
        EXPECT_EQ(result.outcome, IntakeOutcome::kWait);
        if (result.arrival_kept) input.arrived.clear();
      }
    }
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(result.outcome, IntakeOutcome::kRefused);
    EXPECT_TRUE(result.spool_failed);
    EXPECT_EQ(state.answer.status.code, 500);
    EXPECT_FALSE(state.answer.close_after_response);
    EXPECT_EQ(state.answer.body, "<p>System IO Error: " + c.detail + "</p>");
    platform::DeleteFile(blocked);
    platform::RemoveDirectoryTree(blocked);
  }
  Process().ServerDirectory.clear();
}

}  // namespace
}  // namespace zelmor
