// Tick count and calendar time. Thread-safe.
#pragma once

#include <cstdint>

namespace zelmor::platform {

// A calendar date and time of day in whole seconds. `weekday` 0 is Sunday.
struct DateTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0..6, Sunday first
};

// Milliseconds of a monotonic clock; never goes backwards.
int64_t TickCount();

// Seconds since the Unix epoch, now.
int64_t UnixNow();
// Nanoseconds since the Unix epoch, now (the same clock as UnixNow).
int64_t UnixNowNanoseconds();

// The local date-time of a Unix time, in the machine's time zone.
DateTime LocalFromUnix(int64_t unix_seconds);
// The UTC date-time of a Unix time.
DateTime UtcFromUnix(int64_t unix_seconds);
// The Unix time of a local date-time, in the machine's time zone.
int64_t UnixFromLocal(const DateTime& local);

inline DateTime LocalNow() { return LocalFromUnix(UnixNow()); }

// Reads the time zone (TZ) again. The zone is read once, at the first
// conversion; call this after changing TZ. Not safe to call while other
// threads convert times.
void ReloadTimeZone();
// How many times the zone was loaded: texts made from local times may be
// kept while it stays the same.
uint64_t TimeZoneLoads();

}  // namespace zelmor::platform
