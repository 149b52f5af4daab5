/*
 * Tests the command-line splitter and the start-up readers against Global.ini, Restart.ini,
 * Content-Type.ini and ApiDll.xml files written into two temporary folders. The fixture points the
 * process's instance folder and server directory at those folders, so each test sees only the
 * files it writes. Table-driven cases rewrite the same file on every pass, check one field at a
 * time and name the case with SCOPED_TRACE.
 */
#include "website/core/startup_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"

namespace zelmor {
namespace {

class StartupSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ReadStartupSettings and LoadApiTable find their files through these two paths of the shared
    // process state, so they must be set before any read.
    Process().InstanceFolder = instance_.path();
    Process().ServerDirectory = server_.path();
  }
  testing::TempDir instance_, server_;
};

TEST(CommandLine, QuotedArgumentsKeepTheirBlanks) {
  EXPECT_EQ(SplitCommandLine("\"8080\" \"D:/my site\" \"D:/srv\" \"1\""),
            (std::vector<std::string>{"8080", "D:/my site", "D:/srv", "1"}));
  // Two blanks give no empty argument, but an empty quoted pair does.
  EXPECT_EQ(SplitCommandLine("a  b \"\""), (std::vector<std::string>{"a", "b", ""}));
}

TEST_F(StartupSettingsTest, DefaultsWithoutAnyFile) {
  std::string message;
  StartupSettings s = ReadStartupSettings(message);
  EXPECT_EQ(s.GzipMax, 512);
  EXPECT_EQ(s.GzipMin, 4);
  // No Content-Type.ini exists, so the three dotted items of the default GzipType resolve to the
  // lookup's fallback, the empty string.
  EXPECT_EQ(s.GzipTypes, (std::vector<std::string>{"text", "", "", ""}));
  EXPECT_TRUE(s.Restart.Enabled);
  EXPECT_EQ(s.Restart.FreeTime, 20);
  EXPECT_EQ(s.Restart.ForceRequestSize, 25);
  EXPECT_EQ(s.Restart.ForceRequestCount, 2500);
  // 1024 is the StartupSettings default, kept because no file gives MaxConnections.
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
      {"MaxConnections=99999999999", kMaxConnectionsLimit},
      // clang-format on
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    // Written to the server directory, which the lookup uses because the instance folder has no
    // Global.ini; each pass overwrites the last.
    server_.Write("Global.ini", "[General]\n" + line + "\n");
    std::string message;
    EXPECT_EQ(ReadStartupSettings(message).MaxConnections, expected);
  }
}

TEST_F(StartupSettingsTest, MaxConnectionsPerAddressBelowOneOrNoNumberIsNoLimit) {
  const std::vector<std::pair<std::string, int>> cases = {
      // clang-format off
      {"", 0},
      {"MaxConnectionsPerAddress=16", 16},
      {"MaxConnectionsPerAddress=1", 1},
      {"MaxConnectionsPerAddress=0", 0},
      {"MaxConnectionsPerAddress=-3", 0},
      {"MaxConnectionsPerAddress=some", 0},
      {"MaxConnectionsPerAddress=99999999999", kMaxConnectionsLimit},
      // clang-format on
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    server_.Write("Global.ini", "[General]\n" + line + "\n");
    std::string message;
    EXPECT_EQ(ReadStartupSettings(message).MaxConnectionsPerAddress, expected);
  }
}

TEST_F(StartupSettingsTest, AddressIsReadFromTheInstanceFolderFirstAndABadOneIsNotUsed) {
  struct Case {
    std::string instance, server;  // [General] lines of either Global.ini
    std::vector<std::string> listened;
    std::string problem = "";
  };
  // The instance folder is tried first: its Address wins over the server's. An instance Address
  // carrying a port is rejected whole, leaving nothing to listen on and the problem text set.
  const std::vector<Case> cases = {
      // clang-format off
      {"", "", {}},
      {"", "Address=127.0.0.1", {"127.0.0.1"}},
      {"Address=[::1], 127.0.0.1", "Address=192.0.2.1", {"::1", "127.0.0.1"}},
      // Present and empty: every address, not the server directory's.
      {"Address=", "Address=127.0.0.1", {}},
      {"Address=127.0.0.1:80", "Address=::1", {},
       "\"127.0.0.1:80\" is no IPv4 or IPv6 address (the port is the site's own, not written here)"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance + " / " + c.server);
    // Both files are rewritten each pass, so an empty line string leaves a [General] section
    // without Address.
    instance_.Write("Global.ini", "[General]\n" + c.instance + "\n");
    server_.Write("Global.ini", "[General]\n" + c.server + "\n");
    std::string message;
    const StartupSettings s = ReadStartupSettings(message);
    std::vector<std::string> listened;
    for (const platform::IpAddress& address : s.Listen.addresses)
      listened.push_back(platform::IpAddressText(address));
    EXPECT_EQ(listened, c.listened);
    EXPECT_EQ(s.AddressProblem, c.problem);
  }
}

TEST_F(StartupSettingsTest, GzipTypeItemsWithADotBecomeTheirContentType) {
  // Content-Type.ini is only in the server directory while Global.ini is in the instance folder;
  // .nothing has no entry and becomes the empty string.
  server_.Write("Content-Type.ini", "[Content-Type]\n.js=application/javascript\n");
  instance_.Write("Global.ini", "[General]\nGzipType=text|.js|.nothing\n");
  std::string message;
  EXPECT_EQ(ReadStartupSettings(message).GzipTypes,
            (std::vector<std::string>{"text", "application/javascript", ""}));
}

TEST_F(StartupSettingsTest, ExtraResponseLinesAreSplitAtBackslashN) {
  // In this C++ literal each \\n is a backslash and n in the file, the form ExtraResponseLines
  // splits at; the trailing one leaves an empty piece that is dropped.
  instance_.Write("Global.ini", "[Extra]\nResponse=X-A: 1\\nX-B: 2\\n\n");
  std::string message;
  EXPECT_EQ(ReadStartupSettings(message).ExtraResponseLines,
            (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
}

TEST_F(StartupSettingsTest, FreeTimeZeroSwitchesThePolicyOffWithAMessage) {
  // FreeTime 0 stays 0 after clamping, so the policy is switched off and the message carries the
  // FreeTime text as read.
  instance_.Write("Restart.ini", "[General]\nRestart=1\n[Condition]\nFreeTime=0\n");
  std::string message;
  EXPECT_FALSE(ReadStartupSettings(message).Restart.Enabled);
  EXPECT_EQ(message, "0");
}

TEST_F(StartupSettingsTest, ClientTimeoutsBelowOneOrNoNumberKeepTheDefault) {
  struct Case {
    std::string lines;
    // send defaults to 120 so most cases can leave it out of the braces.
    int header, body, send = 120;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"", 60, 60},
      {"ClientHeaderTimeout=5\nClientBodyTimeout=7", 5, 7},
      {"ClientHeaderTimeout=0\nClientBodyTimeout=-3", 60, 60},
      {"ClientHeaderTimeout=soon", 60, 60},
      {"ClientHeaderTimeout=99999999999", kMaxTimerSeconds, 60},
      {"ClientSendTimeout=3", 60, 60, 3},
      {"ClientSendTimeout=0", 60, 60, 120},
      {"ClientSendTimeout=99999999999", 60, 60, kMaxTimerSeconds},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    server_.Write("Global.ini", "[General]\n" + c.lines + "\n");
    std::string message;
    const StartupSettings s = ReadStartupSettings(message);
    EXPECT_EQ(s.ClientHeaderTimeout, c.header);
    EXPECT_EQ(s.ClientBodyTimeout, c.body);
    EXPECT_EQ(s.ClientSendTimeout, c.send);
  }
}

TEST_F(StartupSettingsTest, HandoverGraceIsReadWithThePolicyOnOrOff) {
  // 0, -1 and text all give the default 60, as the client timeouts do, and Restart=0 still yields
  // 5; 99999999999 is clamped to the timer limit.
  const std::vector<std::pair<std::string, int>> cases = {
      // clang-format off
      {"", 60},
      {"Restart=1\nHandoverGraceSeconds=5", 5},
      {"Restart=0\nHandoverGraceSeconds=5", 5},
      {"HandoverGraceSeconds=0", 60},
      {"HandoverGraceSeconds=-1", 60},
      {"HandoverGraceSeconds=later", 60},
      {"HandoverGraceSeconds=99999999999", kMaxTimerSeconds},
      // clang-format on
  };
  for (const auto& [lines, expected] : cases) {
    SCOPED_TRACE(lines);
    server_.Write("Restart.ini", "[General]\n" + lines + "\n");
    std::string message;
    EXPECT_EQ(ReadStartupSettings(message).HandoverGraceSeconds, expected);
  }
}

// Seconds beyond what a timer's interval in milliseconds can hold would
// wrap into a negative interval (or, past 32 bits, into a small one).
TEST_F(StartupSettingsTest, RestartTimesAreClampedSoTheirTimersCannotOverflow) {
  struct Case {
    std::string free_time, force_wait;
    int expected_free_time, expected_force_wait;
    bool enabled;
    std::string message;
  };
  // 2147484 is one past the limit, and 4294967297 is 2^32 + 1, which a plain 32-bit truncation
  // would turn into 1. The negative case clamps to -2147483, switches the policy off and reports
  // the unclamped text.
  const std::vector<Case> cases = {
      // clang-format off
      {"20", "10", 20, 10, true, ""},
      {"2147483", "2147483", 2147483, 2147483, true, ""},
      {"2147484", "9999999", 2147483, 2147483, true, ""},
      {"4294967297", "4294967296", 2147483, 2147483, true, ""},
      {"-4294967295", "-4294967295", -2147483, -2147483, false, "-4294967295"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_time + " / " + c.force_wait);
    instance_.Write("Restart.ini", "[General]\nRestart=1\n[Condition]\nFreeTime=" + c.free_time +
                                       "\nForceWaitTime=" + c.force_wait + "\n");
    std::string message;
    const RestartPolicy p = ReadStartupSettings(message).Restart;
    EXPECT_EQ(p.FreeTime, c.expected_free_time);
    EXPECT_EQ(p.ForceWaitTime, c.expected_force_wait);
    EXPECT_EQ(p.Enabled, c.enabled);
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(StartupSettingsTest, ApiTableStopsAtTheFirstEmptyUrl) {
  // The third entry's Url is empty, so /d after it is never listed.
  instance_.Write("ApiDll.xml",
                  "<Main><Api><a><Url>/a</Url></a><b><Url>/b</Url></b><c><Url></Url></c>"
                  "<d><Url>/d</Url></d></Api></Main>");
  LoadApiTable(Process());
  EXPECT_EQ(Process().ApiTable, (std::vector<std::string>{"/a", "/b"}));
  // Truncated XML: the load fails and the earlier table is not kept.
  instance_.Write("ApiDll.xml", "<Main><Api>");
  LoadApiTable(Process());
  EXPECT_TRUE(Process().ApiTable.empty());
}

}  // namespace
}  // namespace zelmor
