#include "website/intake/spool.h"

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"

namespace zelmor {
namespace {

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().InstanceFolder = dir_.path();
    spool_.ray = kRay;
    spool_.address = "127.0.0.1:5000";
    ResetSpool(spool_);
  }
  std::string Read(std::string_view name) {
    return platform::ReadFile(SpoolFile(kRay, name)).value_or("<missing>");
  }
  // What the spool says is pending is what the disk and its memory hold:
  // Data.tmp when nothing is held in memory (no Data.tmp when nothing is
  // pending).
  void ExpectPending(std::string_view expected) {
    EXPECT_EQ(PendingSize(spool_), expected.empty() ? -1 : static_cast<int64_t>(expected.size()));
    EXPECT_EQ(ReadPending(spool_, 0, static_cast<int64_t>(expected.size()) + 1), expected);
    if (PendingInMemory(spool_) == 0)
      EXPECT_EQ(Read("Data.tmp"), expected.empty() ? "<missing>" : expected);
    else
      EXPECT_EQ(Read("Data.tmp"), "<missing>");
  }
  std::string Stamped() const { return "Data." + std::string(kStamp) + ".tmp"; }
  static constexpr int kRay = 12;
  static constexpr std::string_view kStamp = "20240307050900";
  testing::TempDir dir_;
  ConnectionSpool spool_;
};

TEST_F(Spool, IncompleteRequestCollectsInDataTmpInOrder) {
  EXPECT_EQ(TakeArrival(spool_, "GET / HT"), "");
  EXPECT_EQ(SpoolMemory(spool_), "");  // not complete: to disk
  EXPECT_EQ(TakeArrival(spool_, "TP/1.1\r\n"), "");
  EXPECT_EQ(TakeArrival(spool_, "\r\n"), "");
  EXPECT_EQ(Read("Data.tmp"), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(PendingSize(spool_), 18);
  EXPECT_EQ(ReadPending(spool_, 4, 3), "/ H");
  EXPECT_EQ(Read("IP.txt"), "127.0.0.1:5000");
}

TEST_F(Spool, AcceptedRequestsKeepWhatFollowsForTheNext) {
  struct Case {
    std::string name;
    bool via_data_tmp;  // the request waited in Data.tmp before it was whole
  };
  for (const Case& c : {Case{"arrived whole", false}, Case{"collected in Data.tmp", true}}) {
    SCOPED_TRACE(c.name);
    ResetSpool(spool_);
    platform::DeleteFile(SpoolFile(kRay, "Data." + std::string(kStamp) + ".tmp"));
    platform::DeleteFile(SpoolFile(kRay, "Head_History.txt"));
    TakeArrival(spool_, "GET /a HTTP/1.1\r\n\r\nGET /b");
    if (c.via_data_tmp) SpoolMemory(spool_);
    EXPECT_EQ(AcceptRequest(spool_, kStamp, 19), "");
    EXPECT_EQ(Read("Data." + std::string(kStamp) + ".tmp"), "GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Read("Data.tmp"), "<missing>");
    EXPECT_EQ(PendingInMemory(spool_), 6);
    EXPECT_EQ(ReadPending(spool_, 0, 100), "GET /b");

    // The rest of the second request; a request of the same second
    // replaces Head_History.txt.
    TakeArrival(spool_, " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(AcceptRequest(spool_, kStamp, 19), "");
    EXPECT_EQ(Read("Head_History.txt"), "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Read("Data." + std::string(kStamp) + ".tmp"), "GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(PendingInMemory(spool_), 0);
    EXPECT_EQ(PendingSize(spool_), -1);
  }
}

TEST_F(Spool, PipelinedBurstIsTakenRequestByRequestWithoutSpoolingTheRest) {
  constexpr int kRequests = 2000;
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += request;
  TakeArrival(spool_, burst);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(PendingSize(spool_), static_cast<int64_t>((kRequests - i) * request.size()));
    ASSERT_EQ(ReadPending(spool_, 0, static_cast<int64_t>(request.size())), request);
    ASSERT_EQ(AcceptRequest(spool_, kStamp, static_cast<int64_t>(request.size())), "");
    ASSERT_FALSE(platform::PathExists(SpoolFile(kRay, "Data.tmp")));
  }
  EXPECT_EQ(PendingInMemory(spool_), 0);
  EXPECT_EQ(spool_.memory.capacity(), std::string().capacity());  // given back
  EXPECT_EQ(Read("Data." + std::string(kStamp) + ".tmp"), request);
  EXPECT_EQ(Read("Head_History.txt"), request);
}

// A new connection on a used folder: by the end of its first look the four
// fixed files of the earlier connection are gone or hold the new
// connection's content, whatever that look took; stamped files stay.
TEST_F(Spool, ResetDeletesTheFixedFilesAndKeepsStampedOnes) {
  struct Case {
    const char* arrival;  // what the first look takes; nullptr: nothing came
    const char* ip;       // IP.txt after the look (nullptr: none)
    const char* body;     // Body.tmp after the look
  };
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  // clang-format off
  const Case cases[] = {
      {nullptr,          nullptr, nullptr},
      {"GET / HTTP/1.1", "10.0.0.1:7", nullptr},  // head not complete yet
      {request.c_str(),  "10.0.0.1:7", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrival ? c.arrival : "nothing");
    for (const char* name : {"IP.txt", "Head_History.txt", "Data.tmp", "Body.tmp",
                             "Data.20240307050900.tmp", "IP.20240307050900.txt"})
      platform::WriteFile(SpoolFile(kRay, name), "an earlier connection's longer content");
    spool_.address = "127.0.0.1:5000";
    TakeArrival(spool_, "held");
    spool_.address = "10.0.0.1:7";
    ResetSpool(spool_);
    EXPECT_EQ(PendingInMemory(spool_), 0);
    if (c.arrival) {
      ASSERT_EQ(TakeArrival(spool_, c.arrival), "");
      if (c.arrival == request) {
        ASSERT_EQ(AcceptRequest(spool_, "20240307051000", static_cast<int64_t>(request.size())),
                  "");
        ASSERT_TRUE(WriteBody(spool_, ""));
      }
    }
    EndSpoolLook(spool_);
    EXPECT_EQ(Read("IP.txt"), c.ip ? c.ip : "<missing>");
    EXPECT_EQ(Read("Body.tmp"), c.body ? c.body : "<missing>");
    EXPECT_EQ(Read("Head_History.txt"), "<missing>");
    EXPECT_EQ(Read("Data.tmp"), "<missing>");
    EXPECT_EQ(Read("Data.20240307050900.tmp"), "an earlier connection's longer content");
    EXPECT_EQ(Read("IP.20240307050900.txt"), "an earlier connection's longer content");
    platform::RemoveDirectoryTree(SpoolFolder(kRay));
    ResetSpool(spool_);
  }
}

TEST_F(Spool, RemovedFolderComesBackWithItsAddressAtTheNextArrival) {
  TakeArrival(spool_, "GET / HTTP/1.1\r\n");
  SpoolMemory(spool_);
  ASSERT_EQ(Read("IP.txt"), "127.0.0.1:5000");
  ASSERT_TRUE(platform::RemoveDirectoryTree(SpoolFolder(kRay)));  // cache clearing
  BeginSpoolLook(spool_);  // the next run of the connection's worker
  EXPECT_EQ(TakeArrival(spool_, "\r\n"), "");
  EXPECT_EQ(Read("IP.txt"), "127.0.0.1:5000");
  // The bytes before the removal went with the folder.
  EXPECT_EQ(ReadPending(spool_, 0, 100), "\r\n");
}

TEST_F(Spool, FailedWritesAreReportedWithTheFileAndLength) {
  // A folder where a file should be makes every write of it fail.
  platform::CreateDirectory(SpoolFile(kRay, "Data.tmp"));
  TakeArrival(spool_, "abc");
  EXPECT_EQ(SpoolMemory(spool_),
            "System IO Error: Failed to write data in \"12\\Data.tmp\", data length is 3.");
  EXPECT_EQ(PendingSize(spool_), -1);  // the bytes are lost, and said to be

  // A request that arrived whole is written for the first time when it is
  // accepted: that write fails like an arrival's, Data.tmp named.
  platform::CreateDirectory(SpoolFile(kRay, "Head_History.txt"));
  platform::WriteFile(SpoolFile(kRay, "Data." + std::string(kStamp) + ".tmp"), "earlier");
  TakeArrival(spool_, "GET / HTTP/1.1\r\n\r\nnext");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 18),
            "System IO Error: Failed to write data in \"12\\Data.tmp\", data length is 18.");
  EXPECT_EQ(ReadPending(spool_, 0, 100), "next");  // the request was consumed all the same
}

// A request that arrived whole, while its folder cannot be made: every
// attempt but the last leaves it pending, the last gives it up and says so.
TEST_F(Spool, AWholeRequestThatCannotBeWrittenIsTriedLikeAnAppend) {
  ASSERT_TRUE(platform::RemoveDirectoryTree(SpoolFolder(kRay)));
  platform::WriteFile(SpoolFolder(kRay), "a file where the folder must go");
  BeginSpoolLook(spool_);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(TakeArrival(spool_, request + "next"), "");  // kept in memory
  for (int attempt = 1; attempt < kAppendAttempts; ++attempt) {
    BeginSpoolLook(spool_);
    EXPECT_EQ(AcceptRequest(spool_, kStamp, 18, {}, false), std::nullopt) << attempt;
    EXPECT_EQ(ReadPending(spool_, 0, 100), request + "next") << attempt;
  }
  BeginSpoolLook(spool_);
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 18, {}, true),
            "System IO Error: Failed to write data in \"12\\Data.tmp\", data length is 18.");
  EXPECT_EQ(ReadPending(spool_, 0, 100), "next");
}

// A cleaning run under a live connection deletes its files but not its
// folder: the next look writes IP.txt again, the next request Body.tmp,
// also when its body is empty.
TEST_F(Spool, DeletedAddressAndBodyComeBackAtTheNextLook) {
  TakeArrival(spool_, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(AcceptRequest(spool_, kStamp, 18), "");
  ASSERT_TRUE(WriteBody(spool_, ""));
  ASSERT_EQ(Read("IP.txt"), "127.0.0.1:5000");
  ASSERT_EQ(Read("Body.tmp"), "");
  for (const std::string& name : {std::string("IP.txt"), std::string("Body.tmp"), Stamped()})
    ASSERT_TRUE(platform::DeleteFile(SpoolFile(kRay, name)));

  BeginSpoolLook(spool_);  // the next request arrives
  TakeArrival(spool_, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read("IP.txt"), "127.0.0.1:5000");
  ASSERT_EQ(AcceptRequest(spool_, kStamp, 18), "");
  EXPECT_EQ(Read(Stamped()), "GET / HTTP/1.1\r\n\r\n") << "not taken for still there";
  ASSERT_TRUE(WriteBody(spool_, ""));
  EXPECT_EQ(Read("Body.tmp"), "");
}

// The spool knows what Data.tmp holds without asking; that must stay what
// the disk holds through appends, moves, copies and a reset, or bytes would
// go to the wrong place (an arrival kept in memory behind bytes on disk).
TEST_F(Spool, DataTmpIsKnownThroughEveryChange) {
  const std::string a = "GET /a HTTP/1.1\r\n\r\n";
  const std::string b = "GET /b HTTP/1.1\r\n\r\n";
  TakeArrival(spool_, "GET /a HT");
  EXPECT_EQ(SpoolMemory(spool_), "");
  ExpectPending("GET /a HT");
  TakeArrival(spool_, "TP/1.1\r\n\r\nGET /b");  // behind Data.tmp: appended
  ExpectPending(a + "GET /b");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 19), "");  // Data.tmp moved
  EXPECT_EQ(Read(Stamped()), a);
  ExpectPending("GET /b");
  EXPECT_EQ(SpoolMemory(spool_), "");
  ExpectPending("GET /b");
  TakeArrival(spool_, " HTTP/1.1\r\n\r\nGET /c");
  ExpectPending(b + "GET /c");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 19), "");  // copied over Head_History.txt
  EXPECT_EQ(Read("Head_History.txt"), b);
  EXPECT_EQ(Read(Stamped()), a);
  ExpectPending("GET /c");
  EXPECT_EQ(SpoolMemory(spool_), "");
  ResetSpool(spool_);
  ExpectPending("");
  TakeArrival(spool_, "GET /d");
  ExpectPending("GET /d");
  EXPECT_EQ(SpoolMemory(spool_), "");
  ExpectPending("GET /d");
}

// A request too big to copy is renamed over Head_History.txt and cut to its
// length; what followed it stays pending.
TEST_F(Spool, BigRequestOfTheSameSecondIsRenamedOverHeadHistory) {
  platform::WriteFile(SpoolFile(kRay, Stamped()), "earlier");
  const std::string big(std::size_t{3} << 19, 'p');  // 1.5 MiB
  TakeArrival(spool_, big.substr(0, 100));
  EXPECT_EQ(SpoolMemory(spool_), "");
  TakeArrival(spool_, big.substr(100) + "next");
  ExpectPending(big + "next");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, static_cast<int64_t>(big.size())), "");
  EXPECT_EQ(Read("Head_History.txt"), big);
  EXPECT_EQ(Read(Stamped()), "earlier");
  ExpectPending("next");
  // A small request of the same second is copied over the big one.
  TakeArrival(spool_, " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 17), "");
  EXPECT_EQ(Read("Head_History.txt"), "next HTTP/1.1\r\n\r\n");
  ExpectPending("");
}

// A folder removed under the connection takes Data.tmp and the request
// files with it: the next look starts a new folder, and the next request of
// the same second gets its own stamped file there again.
TEST_F(Spool, RemovedFolderTakesDataTmpAndTheStampedFileWithIt) {
  TakeArrival(spool_, "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 19), "");
  TakeArrival(spool_, "GET /b HT");
  EXPECT_EQ(SpoolMemory(spool_), "");
  ASSERT_TRUE(platform::RemoveDirectoryTree(SpoolFolder(kRay)));
  BeginSpoolLook(spool_);
  EXPECT_EQ(TakeArrival(spool_, "GET /c HTTP/1.1\r\n\r\n"), "");
  ExpectPending("GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 19), "");
  EXPECT_EQ(Read(Stamped()), "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read("Head_History.txt"), "<missing>");
  EXPECT_EQ(Read("IP.txt"), "127.0.0.1:5000");
}

// Files rewritten request after request (and IP.txt) hold exactly the last
// content, also after shorter ones, after a reset, and over a longer file an
// earlier connection left with the same name.
TEST_F(Spool, RewrittenFilesHoldExactlyTheLastContent) {
  const std::string response = "Response." + std::string(kStamp) + ".txt";
  platform::WriteFile(SpoolFile(kRay, response), "a longer head of an earlier connection");
  TakeArrival(spool_, "GET /first HTTP/1.1\r\n\r\n");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 23), "");
  // clang-format off
  for (const std::string text : {"GET /longer-path HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                                 "reset", "GET /x HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}) {
    // clang-format on
    SCOPED_TRACE(text);
    if (text == "reset") {
      spool_.address = "127.0.0.1:6";  // a new connection with a shorter address
      ResetSpool(spool_);
      continue;
    }
    TakeArrival(spool_, text);
    ASSERT_EQ(AcceptRequest(spool_, kStamp, static_cast<int64_t>(text.size())), "");
    EXPECT_EQ(Read("Head_History.txt"), text);
    const std::string head = "HTTP/1.1 200 OK\r\n" + text.substr(4);
    ASSERT_TRUE(SaveResponseHead(spool_, kStamp, head));
    EXPECT_EQ(Read(response), head);
    const std::string body = text.size() > 19 ? text : "";
    ASSERT_TRUE(WriteBody(spool_, body));
    EXPECT_EQ(Read("Body.tmp"), body);
    EXPECT_EQ(Read("IP.txt"), spool_.address);
  }
  EXPECT_EQ(Read(Stamped()), "GET /first HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace zelmor
