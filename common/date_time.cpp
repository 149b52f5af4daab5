#include "common/date_time.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

namespace zelmor {

namespace {

constexpr int kFieldCount = 6;  // year, month, day, hour, minute, second

}  // namespace

std::string FormatDateTime(const platform::DateTime& time, std::string_view date_sep,
                           std::string_view middle_sep, std::string_view time_sep, int units) {
  if (units <= 0) return std::string();
  const auto bits = static_cast<unsigned>(units);
  const int low = std::countr_zero(bits);
  const int high = std::min(static_cast<int>(std::bit_width(bits)) - 1, kFieldCount - 1);
  const std::array<int, kFieldCount> values = {time.year, time.month,  time.day,
                                               time.hour, time.minute, time.second};
  // separators[i] stands between field i and field i + 1.
  const std::array<std::string_view, kFieldCount - 1> separators = {date_sep, date_sep, middle_sep,
                                                                    time_sep, time_sep};

  std::string out;
  for (int field = low; field <= high; ++field) {
    if (field > low) out.append(separators[field - 1]);
    char digits[16];
    int length = std::snprintf(digits, sizeof(digits), "%0*d", field == 0 ? 4 : 2, values[field]);
    out.append(digits, static_cast<size_t>(length));
  }
  return out;
}

std::string Stamp(const platform::DateTime& time) { return FormatDateTime(time, "", "", ""); }

std::string DayText(const platform::DateTime& time) {
  return FormatDateTime(time, "", "", "", kUnitYear | kUnitDay);
}

std::string TimeOfDay(const platform::DateTime& time) {
  return FormatDateTime(time, "", "", ":", kUnitHour | kUnitSecond);
}

std::string StampText(const platform::DateTime& time) {
  return FormatDateTime(time, "/", " ", ":");
}

}  // namespace zelmor
