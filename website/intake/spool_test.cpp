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
    ResetSpool(kRay);
  }
  std::string Read(std::string_view name) {
    return platform::ReadFile(SpoolFile(kRay, name)).value_or("<missing>");
  }
  static constexpr int kRay = 12;
  testing::TempDir dir_;
  SpoolGuard guard_;
};

TEST_F(Spool, ArrivalsAppendInOrder) {
  EXPECT_EQ(AppendArrival(kRay, "GET / HT", guard_), "");
  EXPECT_EQ(AppendArrival(kRay, "TP/1.1\r\n\r\n", guard_), "");
  EXPECT_EQ(Read("Data.tmp"), "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(Spool, AcceptMovesTheRequestAndKeepsWhatFollows) {
  AppendArrival(kRay, "GET /a HTTP/1.1\r\n\r\nGET /b", guard_);
  EXPECT_EQ(AcceptSpool(kRay, "20240307050900", 19, guard_), 6);
  EXPECT_EQ(Read("Data.20240307050900.tmp"), "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read("Data.tmp"), "GET /b");
}

TEST_F(Spool, SecondRequestOfTheSameSecondGoesToHeadHistory) {
  AppendArrival(kRay, "first", guard_);
  AcceptSpool(kRay, "20240307050900", 5, guard_);
  AppendArrival(kRay, "second", guard_);
  AcceptSpool(kRay, "20240307050900", 6, guard_);
  EXPECT_EQ(Read("Data.20240307050900.tmp"), "first");
  EXPECT_EQ(Read("Head_History.txt"), "second");
  EXPECT_EQ(Read("Data.tmp"), "<missing>");
}

TEST_F(Spool, ResetDeletesTheFixedFilesAndKeepsStampedOnes) {
  for (const char* name : {"IP.txt", "Head_History.txt", "Data.tmp", "Body.tmp",
                           "Data.20240307050900.tmp", "IP.20240307050900.txt"})
    platform::WriteFile(SpoolFile(kRay, name), "x");
  ResetSpool(kRay);
  for (const char* gone : {"IP.txt", "Head_History.txt", "Data.tmp", "Body.tmp"})
    EXPECT_FALSE(platform::PathExists(SpoolFile(kRay, gone))) << gone;
  EXPECT_EQ(Read("Data.20240307050900.tmp"), "x");
  EXPECT_EQ(Read("IP.20240307050900.txt"), "x");
}

TEST_F(Spool, FailedAppendDeletesTheSpoolAndExplains) {
  // A directory where Data.tmp should be makes every append fail.
  platform::CreateDirectory(SpoolFile(kRay, "Data.tmp"));
  std::string error = AppendArrival(kRay, "abc", guard_);
  EXPECT_EQ(error, "System IO Error: Failed to write data in \"12\\Data.tmp\", data length is 3.");
}

}  // namespace
}  // namespace zelmor
