/*
 * Checks FormatDateTime over one fixed date-time: first a table of unit masks and separator sets,
 * each compared with the exact text, then the four named forms, then fields that do not fit their
 * width. Every expected text follows from the rule that the lowest and highest set unit bits bound
 * the fields written and the bits between them are ignored.
 */
#include "common/date_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor {
namespace {

// 7 March 2024, 05:09:00, a Thursday.
const platform::DateTime kSample{
    .year = 2024, .month = 3, .day = 7, .hour = 5, .minute = 9, .second = 0, .weekday = 4};

// With 33 = kUnitYear (1) | kUnitSecond (32), the lowest bit is 0 and the highest is 5, so all six
// fields are written; 63 sets every bit between and gives the same text.
TEST(FormatDateTimeTest, WritesFieldsFromLowestToHighestUnit) {
  struct Case {
    std::string name;
    std::string date_sep, middle_sep, time_sep;
    int units;
    std::string expected;
  };
  // Trace of "longer separators": 2 + 16 = 18 runs from month (bit 1) to minute (bit 4), giving
  // "03", "--", "07", "" (middle), "05", "::", "09". For 16 + 128 the bit width is 8, but the
  // highest field is capped at 5, so only minute and second are written. For 64 the lowest field,
  // 6, is above that cap, so the loop never runs.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "all units with separators", .date_sep = "/", .middle_sep = " ", .time_sep = ":",
       .units = 33, .expected = "2024/03/07 05:09:00"},
      {.name = "every bit set", .date_sep = "/", .middle_sep = " ", .time_sep = ":", .units = 63,
       .expected = "2024/03/07 05:09:00"},
      {.name = "empty separators", .date_sep = "", .middle_sep = "", .time_sep = "", .units = 33,
       .expected = "20240307050900"},
      {.name = "hour to second", .date_sep = "/", .middle_sep = " ", .time_sep = ":",
       .units = 8 + 32, .expected = "05:09:00"},
      {.name = "year and second write all six", .date_sep = "-", .middle_sep = "T",
       .time_sep = ".", .units = 1 + 32, .expected = "2024-03-07T05.09.00"},
      {.name = "year to day", .date_sep = "/", .middle_sep = " ", .time_sep = ":",
       .units = 1 + 4, .expected = "2024/03/07"},
      {.name = "one field", .date_sep = "/", .middle_sep = " ", .time_sep = ":", .units = 4,
       .expected = "07"},
      {.name = "day and hour meet at the middle", .date_sep = "/", .middle_sep = " at ",
       .time_sep = ":", .units = 4 + 8, .expected = "07 at 05"},
      {.name = "longer separators", .date_sep = "--", .middle_sep = "", .time_sep = "::",
       .units = 2 + 16, .expected = "03--0705::09"},
      {.name = "zero", .date_sep = "/", .middle_sep = " ", .time_sep = ":", .units = 0,
       .expected = ""},
      {.name = "negative", .date_sep = "/", .middle_sep = " ", .time_sep = ":", .units = -1,
       .expected = ""},
      {.name = "only bits above second", .date_sep = "/", .middle_sep = " ", .time_sep = ":",
       .units = 64, .expected = ""},
      {.name = "bits above second stop at second", .date_sep = "/", .middle_sep = " ",
       .time_sep = ":", .units = 16 + 128, .expected = "09:00"},
      // clang-format on
  };
  // Each failure is labelled with the case name, so one broken row does not hide the others.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(kSample, c.date_sep, c.middle_sep, c.time_sep, c.units), c.expected)
        << c.name;
  }
  // Leaving out the units argument uses kYearToSecond.
  EXPECT_EQ(FormatDateTime(kSample, "/", " ", ":"), "2024/03/07 05:09:00") << "default units";
}

TEST(FormatDateTimeTest, NamedForms) {
  EXPECT_EQ(Stamp(kSample), "20240307050900");
  EXPECT_EQ(DayText(kSample), "20240307");
  EXPECT_EQ(TimeOfDay(kSample), "05:09:00");
  EXPECT_EQ(StampText(kSample), "2024/03/07 05:09:00");
  // Year 999 is below 10000, so AppendPadded writes it with the direct four-digit path as "0999".
  platform::DateTime late{
      .year = 999, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59};
  EXPECT_EQ(StampText(late), "0999/12/31 23:59:59");
  // Fields beyond their width or below zero are written as printf writes them.
  platform::DateTime odd{
      .year = 12345, .month = 0, .day = -1, .hour = 100, .minute = 0, .second = 9};
  // Year 12345 and hour 100 are too large for the direct path, and day -1 is negative, so these go
  // through snprintf. "%04d" keeps all five digits of 12345, and "%02d" gives "-1" and "100".
  // Month 0 still takes the direct path as "00".
  EXPECT_EQ(StampText(odd), "12345/00/-1 100:00:09");
}

}  // namespace
}  // namespace zelmor
