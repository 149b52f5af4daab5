// The server program when the spool of a live connection misbehaves: its
// folder cannot be made (a plain file stands where it must go), or its
// files are deleted under the connection (a cleaning run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

class SpoolFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(server_.site_dir() / "a.txt", "hello\n");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
  }
  ServerProcess server_;
};

// Every write of the arrival fails: five attempts, 500 ms apart, each
// after a pause the connection's schedule waits out, then the 500 naming
// Data.tmp and the length of the bytes that were lost. Whether the request
// arrived whole or its head waits for more, it is the same.
TEST_F(SpoolFaults, AFolderThatCannotBeMadeIsTriedFiveTimesThenAnswered500) {
  const fs::path folder = server_.Spool(ServerProcess::kFirstClientRay);
  fs::create_directories(folder.parent_path());
  WriteText(folder, "a plain file where the connection's folder must go");

  struct Case {
    const char* name;
    std::string sent;
  };
  const std::string whole(kKeepAliveGet);
  const Case cases[] = {
      {"a request that arrived whole", whole},
      {"a head not yet whole", "GET /a.txt HTTP/1.1\r\nHost: x\r\n"},
  };
  Client client(server_.port());
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(c.sent));
    const std::string answer = client.ReadResponse();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 500 Internal Server Error") << answer;
    const std::string detail = "System IO Error: Failed to write data in &quot;" +
                               std::to_string(ServerProcess::kFirstClientRay) +
                               "\\Data.tmp&quot;, data length is " + std::to_string(c.sent.size()) +
                               ".";
    EXPECT_NE(Body(answer).find(detail), std::string::npos) << Body(answer);
    // Four pauses between five attempts at least; how much longer it took
    // depends on the machine.
    EXPECT_GE(took.count(), 4 * 500) << "answered before the fifth attempt";
    std::printf("%s: answered after %lld ms\n", c.name, static_cast<long long>(took.count()));
  }

  // The connection stays open; once the folder can be made, it is served.
  fs::remove(folder);
  ASSERT_TRUE(client.Send(kKeepAliveGet));
  EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
}

// A cleaning run deletes the files of a live keep-alive connection (and
// not its folder): the next request finds IP.txt and Body.tmp in place
// again, the request's own copies beside them.
TEST_F(SpoolFaults, FilesDeletedUnderALiveConnectionAreThereAgainAfterTheNextRequest) {
  Client client(server_.port());
  ASSERT_TRUE(client.Send(kKeepAliveGet));
  ASSERT_EQ(Body(client.ReadResponse()), "hello\n");
  const fs::path spool = server_.Spool(ServerProcess::kFirstClientRay);
  const std::string address = ReadText(spool / "IP.txt");
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(fs::exists(spool / "Body.tmp"));

  for (const auto& entry : fs::directory_iterator(spool)) fs::remove(entry.path());
  ASSERT_TRUE(fs::is_empty(spool));

  ASSERT_TRUE(client.Send(kKeepAliveGet));
  ASSERT_EQ(Body(client.ReadResponse()), "hello\n");
  EXPECT_EQ(ReadText(spool / "IP.txt"), address);
  EXPECT_TRUE(fs::exists(spool / "Body.tmp"));
  EXPECT_EQ(ReadText(spool / "Body.tmp"), "") << "a GET has no body";
  bool stamped = false;
  for (const auto& entry : fs::directory_iterator(spool))
    stamped = stamped || entry.path().filename().string().starts_with("Data.");
  EXPECT_TRUE(stamped) << "the request's own copy";
}

}  // namespace
}  // namespace zelmor::e2e
