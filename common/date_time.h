// Date-time texts of both programs. Every date or time the system writes
// (spool and response file stamps, history folders and files, access lines,
// beat.log, SysLog.ini) is one form of FormatDateTime over a local date-time,
// every field zero-padded. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/system/clock.h"

namespace zelmor {

// Unit bits of FormatDateTime.
inline constexpr int kUnitYear = 1;
inline constexpr int kUnitMonth = 2;
inline constexpr int kUnitDay = 4;
inline constexpr int kUnitHour = 8;
inline constexpr int kUnitMinute = 16;
inline constexpr int kUnitSecond = 32;
// Year to second: the lowest and the highest unit are what count.
inline constexpr int kYearToSecond = kUnitYear | kUnitSecond;

// The fields from the lowest to the highest set unit bit (also those whose
// own bit is clear): year as 4 digits, then month, day, hour (0..23), minute
// and second as 2 digits. `date_sep` goes between year, month and day,
// `middle_sep` between day and hour, `time_sep` between hour, minute and
// second, each only between two written fields. Units 0 or less: "".
std::string FormatDateTime(const platform::DateTime& time, std::string_view date_sep,
                           std::string_view middle_sep, std::string_view time_sep,
                           int units = kYearToSecond);

// "YYYYMMDDhhmmss", the stamp of spool and response files.
std::string Stamp(const platform::DateTime& time);
// "YYYYMMDD", the day of history folders and files.
std::string DayText(const platform::DateTime& time);
// "hh:mm:ss", the time of access lines and the request list.
std::string TimeOfDay(const platform::DateTime& time);
// "YYYY/MM/DD hh:mm:ss", the text of beat.log and SysLog.ini.
std::string StampText(const platform::DateTime& time);

}  // namespace zelmor
