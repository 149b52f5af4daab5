#include "common/date_time.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <string>

namespace zelmor {

namespace {

constexpr int kFieldCount = 6;  // year, month, day, hour, minute, second

// Appends `value` zero-padded to `width` digits, as "%0*d" writes it. Dates
// are formatted several times per request (spool stamps, log times, every
// entry of a listing), and the digits of an ordinary field are written
// directly; anything else (negative, wider) goes through snprintf.
void AppendPadded(std::string& out, int value, int width) {
  char digits[16];
  if (value >= 0 && value < (width == 4 ? 10000 : 100)) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<size_t>(width));
    return;
  }
  int length = std::snprintf(digits, sizeof(digits), "%0*d", width, value);
  out.append(digits, static_cast<size_t>(length));
}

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
    AppendPadded(out, values[field], field == 0 ? 4 : 2);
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
