#include <time.h>

#include <atomic>

#include "platform/system/clock.h"

namespace zelmor::platform {

namespace {

DateTime FromTm(const struct tm& tm) {
  DateTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.weekday = tm.tm_wday;
  return out;
}

}  // namespace

int64_t TickCount() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t UnixNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

int64_t UnixNowNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {
std::atomic<uint64_t> zone_loads{0};
}  // namespace

void ReloadTimeZone() {
  tzset();
  zone_loads.fetch_add(1);
}

uint64_t TimeZoneLoads() { return zone_loads.load(); }

// localtime_r() reads the zone once and then only uses it, so conversions on
// many threads never rewrite the C library's zone state at the same time.
DateTime LocalFromUnix(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return DateTime{};
  return FromTm(tm);
}

DateTime UtcFromUnix(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return DateTime{};
  return FromTm(tm);
}

// Fields out of range are carried over (minute 60 is the next hour); the
// weekday is ignored. The fields are first read as UTC, then moved by the
// zone's offset at that instant, looked up twice so that an offset change
// (daylight saving) between the two instants is followed. mktime() is not
// used: it reloads the zone on every call, which races with conversions on
// other threads.
int64_t UnixFromLocal(const DateTime& local) {
  struct tm tm {};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  const time_t as_utc = timegm(&tm);
  time_t guess = as_utc;
  for (int pass = 0; pass < 2; ++pass) {
    struct tm zone {};
    if (localtime_r(&guess, &zone) == nullptr) break;
    guess = as_utc - zone.tm_gmtoff;
  }
  return static_cast<int64_t>(guess);
}

}  // namespace zelmor::platform
