#include "ctl/status_view.h"

#include <gtest/gtest.h>

namespace zelmor::ctl {
namespace {

std::vector<monitor::SiteState> Sites() {
  return {
      {.id = "WEBSRV01", .name = "Example", .port = 8080, .source = "/srv/a \"b\"",
       .auto_run = true, .state = "running", .pid = 4242, .uptime = 3725, .restarts = 2,
       .last_recovery = "2024-03-07 05:09:00", .last_recovery_reason = "process gone"},
      // 商店 in GB18030: a name two characters, four columns wide.
      {.id = "SHOP", .name = "\xc9\xcc\xb5\xea", .port = 0, .state = "stopped"},
  };
}

TEST(StatusView, TheTableLinesUpWideCharactersToo) {
  EXPECT_EQ(StatusTable(Sites()),
            "ID        NAME     PORT  STATE    PID   UPTIME  RESTARTS  LAST RECOVERY\n"
            "WEBSRV01  Example  8080  running  4242  1h02m   2         2024-03-07 05:09:00 process gone\n"
            "SHOP      商店     0     stopped  -     -       0         -\n");
}

TEST(StatusView, JsonNamesEveryFieldWithNullForNothing) {
  EXPECT_EQ(StatusJson(Sites()),
            "[\n"
            "  {\"id\": \"WEBSRV01\", \"name\": \"Example\", \"port\": 8080, \"source\": "
            "\"/srv/a \\\"b\\\"\", \"autorun\": true, \"state\": \"running\", \"pid\": 4242, "
            "\"uptime\": 3725, \"restarts\": 2, \"last_recovery\": {\"time\": \"2024-03-07 "
            "05:09:00\", \"reason\": \"process gone\"}},\n"
            "  {\"id\": \"SHOP\", \"name\": \"商店\", \"port\": 0, \"source\": \"\", \"autorun\": "
            "false, \"state\": \"stopped\", \"pid\": null, \"uptime\": null, \"restarts\": 0, "
            "\"last_recovery\": null}\n"
            "]\n");
  EXPECT_EQ(StatusJson({}), "[]\n");
  monitor::SiteState odd{.id = "A", .name = std::string("tab\tnul") + '\0' + "\x7f"};
  EXPECT_NE(StatusJson({odd}).find("\"tab\\tnul\\u0000\\u007f\""), std::string::npos);
}

TEST(StatusView, DurationsShowTheTwoLargestUnits) {
  EXPECT_EQ(DurationText(-1), "-");
  EXPECT_EQ(DurationText(0), "0s");
  EXPECT_EQ(DurationText(59), "59s");
  EXPECT_EQ(DurationText(61), "1m01s");
  EXPECT_EQ(DurationText(3600), "1h00m");
  EXPECT_EQ(DurationText(90061), "1d01h");
}

TEST(StatusView, WidthCountsColumnsNotBytes) {
  EXPECT_EQ(DisplayWidth("abc"), 3);
  EXPECT_EQ(DisplayWidth("服务器"), 6);
  EXPECT_EQ(DisplayWidth("é"), 1);
  EXPECT_EQ(DisplayWidth("\xef\xbc\xa1"), 2);  // a full-width A
}

}  // namespace
}  // namespace zelmor::ctl
