#include "website/core/status_text.h"

#include <array>
#include <cstdio>
#include <utility>

#include "common/text.h"
#include "website/core/setting_lookup.h"

namespace zelmor {

namespace {

constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formats a UTC date-time; out-of-range weekday or month fields (never
// produced by the clock layer) print as "???" rather than reading past the
// tables.
std::string FormatUtc(const platform::DateTime& utc) {
  const char* weekday = (utc.weekday >= 0 && utc.weekday < 7) ? kWeekdays[utc.weekday] : "???";
  const char* month = (utc.month >= 1 && utc.month <= 12) ? kMonths[utc.month - 1] : "???";
  char text[96];  // room for any int in every field
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekday, utc.day, month,
                utc.year, utc.hour, utc.minute, utc.second);
  return text;
}

}  // namespace

std::string StatusTextFor(int code) {
  const std::string number = std::to_string(code);
  const std::string reason = SettingLookup("status.ini", "default", number, "");
  if (reason.empty()) return number;
  return number + " " + reason;
}

ResponseStatus StatusFor(int code) { return ResponseStatus{code, StatusTextFor(code)}; }

ResponseStatus StatusFromText(std::string text) {
  const int code = StatusCode(text);
  return ResponseStatus{code, std::move(text)};
}

std::string HttpDate(const platform::DateTime& local) {
  return HttpDateUnix(platform::UnixFromLocal(local));
}

std::string HttpDateUnix(int64_t unix_seconds) {
  // A head names a few times (now, now plus the expiry, the file's time),
  // the same ones request after request within a second: each thread keeps
  // the last few it formatted.
  constexpr std::size_t kKept = 4;
  struct Formatted {
    int64_t seconds = 0;
    std::string text;
  };
  thread_local std::array<Formatted, kKept> kept;
  thread_local std::size_t next = 0;
  for (const Formatted& formatted : kept)
    if (!formatted.text.empty() && formatted.seconds == unix_seconds) return formatted.text;
  Formatted& slot = kept[next];
  next = (next + 1) % kKept;
  slot.seconds = unix_seconds;
  slot.text = FormatUtc(platform::UtcFromUnix(unix_seconds));
  return slot.text;
}

}  // namespace zelmor
