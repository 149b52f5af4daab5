#include "platform/system/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelmor::platform {
namespace {

// Runs each test under a chosen TZ and restores the caller's afterwards.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    zelmor::platform::ReloadTimeZone();
  }
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    zelmor::platform::ReloadTimeZone();
  }

 private:
  std::optional<std::string> saved_tz_;
};

struct Fields {
  int year, month, day, hour, minute, second, weekday;
};

void ExpectFields(const DateTime& got, const Fields& want) {
  EXPECT_EQ(got.year, want.year);
  EXPECT_EQ(got.month, want.month);
  EXPECT_EQ(got.day, want.day);
  EXPECT_EQ(got.hour, want.hour);
  EXPECT_EQ(got.minute, want.minute);
  EXPECT_EQ(got.second, want.second);
  EXPECT_EQ(got.weekday, want.weekday);
}

// 2024-03-07 05:09:00 UTC, a Thursday.
constexpr int64_t kSampleUnix = 1709788140;

TEST_F(ClockTest, LocalTimeFollowsTheZoneInTz) {
  struct Case {
    std::string name;
    const char* tz;
    int64_t unix_seconds;
    Fields local;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "utc", .tz = "UTC0", .unix_seconds = kSampleUnix, .local = {2024, 3, 7, 5, 9, 0, 4}},
      {.name = "east of utc", .tz = "CST-8", .unix_seconds = kSampleUnix,
       .local = {2024, 3, 7, 13, 9, 0, 4}},
      {.name = "west of utc crosses the day back", .tz = "EST5", .unix_seconds = kSampleUnix,
       .local = {2024, 3, 7, 0, 9, 0, 4}},
      {.name = "east of utc crosses into the next year", .tz = "CST-8",
       .unix_seconds = 1704038400 /* 2023-12-31 16:00:00 UTC */,
       .local = {2024, 1, 1, 0, 0, 0, 1}},
      {.name = "summer time", .tz = "EST5EDT,M3.2.0,M11.1.0",
       .unix_seconds = 1720000000 /* 2024-07-03 09:46:40 UTC */,
       .local = {2024, 7, 3, 5, 46, 40, 3}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseZone(c.tz);
    ExpectFields(LocalFromUnix(c.unix_seconds), c.local);
    EXPECT_EQ(UnixFromLocal(LocalFromUnix(c.unix_seconds)), c.unix_seconds);
  }
}

TEST_F(ClockTest, UtcIgnoresTz) {
  UseZone("CST-8");
  ExpectFields(UtcFromUnix(kSampleUnix), {2024, 3, 7, 5, 9, 0, 4});
  ExpectFields(UtcFromUnix(0), {1970, 1, 1, 0, 0, 0, 4});
}

TEST_F(ClockTest, UnixFromLocalCarriesFieldsOutOfRange) {
  UseZone("UTC0");
  DateTime local{.year = 2024, .month = 2, .day = 29, .hour = 23, .minute = 60, .second = 0};
  ExpectFields(LocalFromUnix(UnixFromLocal(local)), {2024, 3, 1, 0, 0, 0, 5});
}

// Between two readings of the system clock (time() may run up to a tick
// behind it at the turn of a second).
TEST_F(ClockTest, NowAgreesWithTheSystemClock) {
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = seconds();
  int64_t now = UnixNow();
  int64_t after = seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// Milliseconds: no fewer than slept, no more than the steady clock saw
// pass around the two readings (each reading may cut off up to a tick).
TEST(TickCountTest, AdvancesInMilliseconds) {
  auto outer_start = std::chrono::steady_clock::now();
  int64_t first = TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  int64_t second = TickCount();
  auto outer = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - outer_start)
                   .count();
  EXPECT_GE(second - first, 30);
  EXPECT_LE(second - first, outer + 1);
}

}  // namespace
}  // namespace zelmor::platform
