#include "website/intake/spool.h"

#include <gtest/gtest.h>

#include "platform/files.h"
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

TEST_F(Spool, ResetDeletesTheFixedFilesAndKeepsStampedOnes) {
  for (const char* name : {"IP.txt", "Head_History.txt", "Data.tmp", "Body.tmp",
                           "Data.20240307050900.tmp", "IP.20240307050900.txt"})
    platform::WriteFile(SpoolFile(kRay, name), "x");
  TakeArrival(spool_, "held");
  ResetSpool(spool_);
  for (const char* gone : {"IP.txt", "Head_History.txt", "Data.tmp", "Body.tmp"})
    EXPECT_FALSE(platform::PathExists(SpoolFile(kRay, gone))) << gone;
  EXPECT_EQ(Read("Data.20240307050900.tmp"), "x");
  EXPECT_EQ(Read("IP.20240307050900.txt"), "x");
  EXPECT_EQ(PendingInMemory(spool_), 0);
}

TEST_F(Spool, RemovedFolderComesBackWithItsAddressAtTheNextArrival) {
  TakeArrival(spool_, "GET / HTTP/1.1\r\n");
  SpoolMemory(spool_);
  ASSERT_EQ(Read("IP.txt"), "127.0.0.1:5000");
  ASSERT_TRUE(platform::RemoveDirectoryTree(SpoolFolder(kRay)));  // cache clearing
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

  platform::CreateDirectory(SpoolFile(kRay, "Head_History.txt"));
  platform::WriteFile(SpoolFile(kRay, "Data." + std::string(kStamp) + ".tmp"), "earlier");
  TakeArrival(spool_, "GET / HTTP/1.1\r\n\r\nnext");
  EXPECT_EQ(AcceptRequest(spool_, kStamp, 18),
            "System IO Error: Failed to write data in \"12\\Head_History.txt\", data length is "
            "18.");
  EXPECT_EQ(ReadPending(spool_, 0, 100), "next");  // the request was consumed all the same
}

}  // namespace
}  // namespace zelmor
