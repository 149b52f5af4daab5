#include "ctl/command_line.h"

#include <gtest/gtest.h>

namespace zelmor::ctl {
namespace {

using monitor::ControlRequest;
using monitor::ControlVerb;
using Kind = Invocation::Kind;

Invocation Parse(std::vector<std::string> arguments) { return ParseCommandLine(arguments); }

TEST(CommandLine, ReadsEveryCommandIntoItsRequest) {
  struct Case {
    std::vector<std::string> arguments;
    ControlRequest request;
  };
  const Case cases[] = {
      {{"status"}, {.verb = ControlVerb::kStatus}},
      {{"status", "A", "B"}, {.verb = ControlVerb::kStatus, .ids = {"A", "B"}}},
      {{"add", "SHOP", "--port", "8081", "--source", "/srv/shop", "--name", "Shop", "--autorun"},
       {.verb = ControlVerb::kAdd,
        .ids = {"SHOP"},
        .options = {.name = "Shop", .port = "8081", .source = "/srv/shop", .auto_run = true}}},
      {{"add", "--port=8081", "--source=/srv/a b", "SHOP"},
       {.verb = ControlVerb::kAdd, .ids = {"SHOP"}, .options = {.port = "8081", .source = "/srv/a b"}}},
      {{"set", "SHOP", "--no-autorun"},
       {.verb = ControlVerb::kSet, .ids = {"SHOP"}, .options = {.auto_run = false}}},
      {{"set", "SHOP", "--name", "--odd"},
       {.verb = ControlVerb::kSet, .ids = {"SHOP"}, .options = {.name = "--odd"}}},
      {{"set", "SHOP", "--name="}, {.verb = ControlVerb::kSet, .ids = {"SHOP"}, .options = {.name = ""}}},
      {{"remove", "SHOP"}, {.verb = ControlVerb::kRemove, .ids = {"SHOP"}}},
      {{"start", "A", "B"}, {.verb = ControlVerb::kStart, .ids = {"A", "B"}}},
      {{"stop", "--all"}, {.verb = ControlVerb::kStop, .all = true}},
      {{"restart", "--", "-A"}, {.verb = ControlVerb::kRestart, .ids = {"-A"}}},
      {{"reload"}, {.verb = ControlVerb::kReload}},
      {{"clean", "global"}, {.verb = ControlVerb::kClean, .global = true}},
      {{"clean", "A"}, {.verb = ControlVerb::kClean, .ids = {"A"}}},
  };
  for (const Case& c : cases) {
    Invocation invocation = Parse(c.arguments);
    EXPECT_EQ(invocation.kind, Kind::kRun) << c.arguments[0] << ": " << invocation.error;
    EXPECT_EQ(invocation.command, c.arguments[0]);
    EXPECT_EQ(invocation.request, c.request) << c.arguments[0];
  }
}

TEST(CommandLine, GlobalOptionsGoAnywhere) {
  Invocation invocation = Parse({"--dir", "/srv/zelmor", "status", "--json"});
  EXPECT_EQ(invocation.dir, "/srv/zelmor");
  EXPECT_TRUE(invocation.json);
  EXPECT_EQ(Parse({"status", "--dir=/x"}).dir, "/x");
  EXPECT_EQ(Parse({"--help"}).kind, Kind::kHelp);
  EXPECT_EQ(Parse({"add", "-h"}).kind, Kind::kHelp);
  EXPECT_EQ(Parse({"status", "--version"}).kind, Kind::kVersion);
  // A value is a value, whatever it looks like.
  EXPECT_EQ(Parse({"set", "A", "--name", "--help"}).kind, Kind::kRun);
}

TEST(CommandLine, CheckAndLogAreReadHere) {
  Invocation check = Parse({"check"});
  EXPECT_EQ(check.command, "check");
  Invocation log = Parse({"log"});
  EXPECT_EQ(log.log_lines, kDefaultLogLines);
  EXPECT_FALSE(log.follow);
  EXPECT_EQ(log.log_id, std::nullopt);
  log = Parse({"log", "SHOP", "-n", "5", "-f"});
  EXPECT_EQ(log.log_id, "SHOP");
  EXPECT_EQ(log.log_lines, 5);
  EXPECT_TRUE(log.follow);
  EXPECT_EQ(Parse({"log", "--lines=0", "--follow"}).log_lines, 0);
}

TEST(CommandLine, WhatIsNotUnderstoodIsAUsageError) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"--dir", "/x"}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"--frobnicate", "status"}, "unknown option --frobnicate"},
      {{"status", "--all"}, "unknown option --all for status"},
      {{"add", "A", "--port", "80"}, "add needs --port and --source"},
      {{"add", "--port", "80", "--source", "/s"}, "add takes one id"},
      {{"add", "A", "B", "--port", "80", "--source", "/s"}, "add takes one id"},
      {{"add", "A", "--port"}, "--port needs a value"},
      {{"add", "A", "--autorun=1", "--port", "1", "--source", "/s"}, "--autorun takes no value"},
      {{"set", "A"}, "set needs one of --port, --source, --name, --autorun, --no-autorun"},
      {{"set", "A", "--autorun", "--no-autorun"}, "--autorun and --no-autorun together"},
      {{"remove"}, "remove takes one id"},
      {{"start"}, "start takes ids or --all"},
      {{"stop", "A", "--all"}, "stop takes ids or --all"},
      {{"reload", "A"}, "reload takes nothing"},
      {{"check", "A"}, "check takes no arguments"},
      {{"clean"}, "clean takes one id or global"},
      {{"clean", "A", "B"}, "clean takes one id or global"},
      {{"log", "A", "B"}, "log takes one id at most"},
      {{"log", "-n", "x"}, "-n takes a number of lines up to 100000"},
      {{"log", "-n", "100001"}, "-n takes a number of lines up to 100000"},
      {{"log", "-n", "99999999999999999999"}, "-n takes a number of lines up to 100000"},
  };
  for (const Case& c : cases) {
    Invocation invocation = Parse(c.arguments);
    EXPECT_EQ(invocation.kind, Kind::kUsageError) << c.error;
    EXPECT_EQ(invocation.error, c.error);
  }
}

TEST(CommandLine, TheUsageBeginsAsUsagesDo) {
  EXPECT_TRUE(UsageText().starts_with("Usage: zelmorctl "));
  for (const char* command :
       {"status", "add", "set", "remove", "start", "stop", "restart", "reload", "check", "clean",
        "log", "--dir", "--json"})
    EXPECT_NE(UsageText().find(command), std::string_view::npos) << command;
}

}  // namespace
}  // namespace zelmor::ctl
