#include "website/core/startup_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"

namespace zelmor {
namespace {

class StartupSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().InstanceFolder = instance_.path();
    Process().ServerDirectory = server_.path();
  }
  testing::TempDir instance_, server_;
};

TEST(CommandLine, QuotedArgumentsKeepTheirBlanks) {
  EXPECT_EQ(SplitCommandLine("\"8080\" \"D:/my site\" \"D:/srv\" \"1\""),
            (std::vector<std::string>{"8080", "D:/my site", "D:/srv", "1"}));
  EXPECT_EQ(SplitCommandLine("a  b \"\""), (std::vector<std::string>{"a", "b", ""}));
}

TEST_F(StartupSettingsTest, DefaultsWithoutAnyFile) {
  std::string message;
  StartupSettings s = ReadStartupSettings(message);
  EXPECT_EQ(s.GzipMax, 512);
  EXPECT_EQ(s.GzipMin, 4);
  EXPECT_EQ(s.GzipTypes, (std::vector<std::string>{"text", "", "", ""}));
  EXPECT_TRUE(s.Restart.Enabled);
  EXPECT_EQ(s.Restart.FreeTime, 20);
  EXPECT_EQ(s.Restart.ForceRequestSize, 25);
  EXPECT_EQ(s.Restart.ForceRequestCount, 2500);
  EXPECT_EQ(s.MaxConnections, 1024);
  EXPECT_EQ(message, "");
}

TEST_F(StartupSettingsTest, MaxConnectionsBelowOneOrNoNumberKeepsTheDefault) {
  const std::vector<std::pair<std::string, int>> cases = {
      // clang-format off
      {"MaxConnections=2000", 2000},
      {"MaxConnections=1", 1},
      {"MaxConnections=0", 1024},
      {"MaxConnections=-5", 1024},
      {"MaxConnections=many", 1024},
      {"MaxConnections=99999999999", 1 << 20},
      // clang-format on
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    server_.Write("Global.ini", "[General]\n" + line + "\n");
    std::string message;
    EXPECT_EQ(ReadStartupSettings(message).MaxConnections, expected);
  }
}

TEST_F(StartupSettingsTest, GzipTypeItemsWithADotBecomeTheirContentType) {
  server_.Write("Content-Type.ini", "[Content-Type]\n.js=application/javascript\n");
  instance_.Write("Global.ini", "[General]\nGzipType=text|.js|.nothing\n");
  std::string message;
  EXPECT_EQ(ReadStartupSettings(message).GzipTypes,
            (std::vector<std::string>{"text", "application/javascript", ""}));
}

TEST_F(StartupSettingsTest, ExtraResponseLinesAreSplitAtBackslashN) {
  instance_.Write("Global.ini", "[Extra]\nResponse=X-A: 1\\nX-B: 2\\n\n");
  std::string message;
  EXPECT_EQ(ReadStartupSettings(message).ExtraResponseLines,
            (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
}

TEST_F(StartupSettingsTest, FreeTimeZeroSwitchesThePolicyOffWithAMessage) {
  instance_.Write("Restart.ini", "[General]\nRestart=1\n[Condition]\nFreeTime=0\n");
  std::string message;
  EXPECT_FALSE(ReadStartupSettings(message).Restart.Enabled);
  EXPECT_EQ(message, "0");
}

TEST_F(StartupSettingsTest, ApiTableStopsAtTheFirstEmptyUrl) {
  instance_.Write("ApiDll.xml",
                  "<Main><Api><a><Url>/a</Url></a><b><Url>/b</Url></b><c><Url></Url></c>"
                  "<d><Url>/d</Url></d></Api></Main>");
  LoadApiTable(Process());
  EXPECT_EQ(Process().ApiTable, (std::vector<std::string>{"/a", "/b"}));
  instance_.Write("ApiDll.xml", "<Main><Api>");
  LoadApiTable(Process());
  EXPECT_TRUE(Process().ApiTable.empty());
}

}  // namespace
}  // namespace zelmor
