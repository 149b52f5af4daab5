/*
 * Tests the status-line text read from status.ini and the HTTP date formatting. StatusTextTest
 * writes status.ini into temporary instance and server folders set as the process folders.
 * HttpDateTest switches the TZ environment variable per case and restores it afterwards.
 * Local-time conversion is checked in several zones, while Unix times must format the same in all
 * of them.
 */
#include "website/core/status_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/system/clock.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"

namespace zelmor {
namespace {

class StatusTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    instance_ = dir_.File("instance");
    server_ = dir_.File("server");
    // Both folders exist, so the lookup can find whichever status.ini a test writes.
    platform::CreateDirectory(instance_);
    platform::CreateDirectory(server_);
    Process().InstanceFolder = instance_;
    Process().ServerDirectory = server_;
  }
  void TearDown() override {
    Process().InstanceFolder.clear();
    Process().ServerDirectory.clear();
  }

  void WriteStatusIni(const std::string& folder, std::string_view lines) {
    // Each call replaces the whole file with a [default] section holding the given lines.
    platform::WriteFile(folder + "/status.ini", "[default]\r\n" + std::string(lines));
  }

  testing::TempDir dir_;
  std::string instance_;
  std::string server_;
};

TEST_F(StatusTextTest, ReasonFollowsTheCodeAfterOneBlank) {
  WriteStatusIni(server_, "404=Not Found\r\n200=OK\r\n");
  EXPECT_EQ(StatusTextFor(404), "404 Not Found");
  EXPECT_EQ(StatusTextFor(200), "200 OK");
}

TEST_F(StatusTextTest, BareCodeWithoutAUsableReason) {
  EXPECT_EQ(StatusTextFor(404), "404") << "no status.ini";
  WriteStatusIni(server_, "404=\r\n");
  EXPECT_EQ(StatusTextFor(404), "404") << "empty reason";
  EXPECT_EQ(StatusTextFor(500), "500") << "code not listed";
}

TEST_F(StatusTextTest, InstanceFolderWinsAndEmptyThereDoesNotFallBack) {
  WriteStatusIni(server_, "404=Server Reason\r\n403=Forbidden\r\n");
  WriteStatusIni(instance_, "404=Site Reason\r\n403=\r\n");
  EXPECT_EQ(StatusTextFor(404), "404 Site Reason");
  // The instance file lists 403 with an empty reason; that entry wins over the server's Forbidden
  // and gives the bare code.
  EXPECT_EQ(StatusTextFor(403), "403");
}

TEST_F(StatusTextTest, EditsApplyOnTheNextCall) {
  WriteStatusIni(server_, "418=Old\r\n");
  EXPECT_EQ(StatusTextFor(418), "418 Old");
  WriteStatusIni(server_, "418=A Longer New Reason\r\n");
  EXPECT_EQ(StatusTextFor(418), "418 A Longer New Reason");
}

// Sets TZ for one test and puts the old value back.
class HttpDateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved_ stays empty when TZ was unset, so TearDown unsets it rather than setting an empty
    // zone.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // ReloadTimeZone follows every change of TZ, here and in UseZone.
    zelmor::platform::ReloadTimeZone();
  }
  static void UseZone(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    zelmor::platform::ReloadTimeZone();
  }

  std::optional<std::string> saved_;
};

struct LocalDateCase {
  std::string name;
  std::string zone;
  platform::DateTime local;
  std::string expected;
};

TEST_F(HttpDateTest, ConvertsLocalTimeWithTheZonesRealOffset) {
  // Shanghai is 8 hours ahead: 16:49:37 local is 08:49:37 UTC, and 03:00 on the first of March
  // 2024 goes back to 19:00 on the leap day. The weekday given (3) is ignored; the printed one
  // comes from the converted date.
  const std::vector<LocalDateCase> cases = {
      // clang-format off
      {.name = "UTC+8", .zone = "Asia/Shanghai",
       .local = {.year = 1994, .month = 11, .day = 6, .hour = 16, .minute = 49, .second = 37, .weekday = 0},
       .expected = "Sun, 06 Nov 1994 08:49:37 GMT"},
      {.name = "UTC+8, back into the last day of February of a leap year", .zone = "Asia/Shanghai",
       .local = {.year = 2024, .month = 3, .day = 1, .hour = 3, .minute = 0, .second = 0, .weekday = 5},
       .expected = "Thu, 29 Feb 2024 19:00:00 GMT"},
      {.name = "UTC+8, back into the previous year", .zone = "Asia/Shanghai",
       .local = {.year = 2023, .month = 1, .day = 1, .hour = 3, .minute = 0, .second = 0, .weekday = 0},
       .expected = "Sat, 31 Dec 2022 19:00:00 GMT"},
      {.name = "the given weekday is not trusted", .zone = "Asia/Shanghai",
       .local = {.year = 2024, .month = 7, .day = 1, .hour = 3, .minute = 4, .second = 5, .weekday = 3},
       .expected = "Sun, 30 Jun 2024 19:04:05 GMT"},
      {.name = "UTC itself", .zone = "UTC",
       .local = {.year = 1994, .month = 11, .day = 6, .hour = 16, .minute = 49, .second = 37, .weekday = 0},
       .expected = "Sun, 06 Nov 1994 16:49:37 GMT"},
      {.name = "New York in winter, UTC-5", .zone = "America/New_York",
       .local = {.year = 1994, .month = 11, .day = 6, .hour = 16, .minute = 49, .second = 37, .weekday = 0},
       .expected = "Sun, 06 Nov 1994 21:49:37 GMT"},
      {.name = "New York in summer, UTC-4, into the next day", .zone = "America/New_York",
       .local = {.year = 2024, .month = 7, .day = 4, .hour = 22, .minute = 30, .second = 0, .weekday = 4},
       .expected = "Fri, 05 Jul 2024 02:30:00 GMT"},
      // clang-format on
  };
  for (const LocalDateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New York shows the offset changing with the date: 5 hours in November, 4 in July, where
    // 22:30 on the 4th becomes 02:30 on the 5th.
    UseZone(c.zone);
    EXPECT_EQ(HttpDate(c.local), c.expected);
  }
}

TEST_F(HttpDateTest, UnixTimeFormatsTheSameInEveryZone) {
  // HttpDateUnix keeps recent results per thread, keyed on the Unix seconds alone, so later zones
  // get the kept text; it equals a fresh format because UTC output does not depend on TZ.
  for (const std::string zone : {"UTC", "Asia/Shanghai", "America/New_York"}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    // 784111777 seconds is the same moment as the first Shanghai case. 2000 divides by 400, so it
    // is a leap year and the 29th of February exists.
    EXPECT_EQ(HttpDateUnix(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDateUnix(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HttpDateUnix(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  }
}

}  // namespace
}  // namespace zelmor
