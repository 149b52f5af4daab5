#include "monitor/control_protocol.h"

#include <gtest/gtest.h>

namespace zelmor::monitor {
namespace {

// Bytes a field must carry unchanged: the escapes' own characters, line
// ends, a GB18030 character whose second byte is a backslash (0x5C), NUL.
const std::string kAwkward = std::string("a\\b\tc\r\nd \x95\\ e\\t") + '\0' + "end";

TEST(ControlProtocol, FieldsOfAnyBytesComeBackAsTheyWere) {
  std::vector<std::vector<std::string>> cases = {
      {""}, {"", ""}, {"one"}, {kAwkward, "", kAwkward}, {"\\", "\\n", "\t\t"}};
  for (const auto& fields : cases) {
    std::string line = EncodeFields(fields);
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    EXPECT_EQ(DecodeFields(std::string_view(line).substr(0, line.size() - 1)), fields);
  }
}

TEST(ControlProtocol, BrokenEscapesAreRefused) {
  for (std::string_view line : {"a\\", "a\\x", "a\nb", "a\rb"})
    EXPECT_EQ(DecodeFields(line), std::nullopt) << line;
}

TEST(ControlProtocol, RequestsComeBackAsTheyWere) {
  std::vector<ControlRequest> cases = {
      {},
      {.verb = ControlVerb::kAdd,
       .ids = {"SHOP"},
       .options = {.name = "Shop " + kAwkward, .port = "80x", .source = "/srv/a\tb",
                   .auto_run = true}},
      {.verb = ControlVerb::kSet, .ids = {"A"}, .options = {.auto_run = false}},
      {.verb = ControlVerb::kStart, .ids = {"A", "B", "id=x"}},
      {.verb = ControlVerb::kRestart, .all = true},
      {.verb = ControlVerb::kClean, .global = true},
      {.verb = ControlVerb::kReload},
  };
  for (const ControlRequest& request : cases) {
    std::string line = EncodeRequest(request);
    std::string error;
    auto decoded = DecodeRequest(std::string_view(line).substr(0, line.size() - 1), &error);
    ASSERT_TRUE(decoded) << error << ": " << line;
    EXPECT_EQ(*decoded, request) << line;
  }
}

TEST(ControlProtocol, WhatIsNotARequestIsNamed) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"", "not a request of zelmor-control 1"},
      {"zelmor-control 2\tstatus", "not a request of zelmor-control 1"},
      {"zelmor-control 1", "not a request of zelmor-control 1"},
      {"zelmor-control 1\tshutdown", "unknown command shutdown"},
      {"zelmor-control 1\tadd\tcolour=red", "unknown field colour=red"},
      {"zelmor-control 1\tadd\tautorun=yes", "unknown field autorun=yes"},
      {"zelmor-control 1\tadd\tid", "unknown field id"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(DecodeRequest(c.line, &error), std::nullopt) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
  }
}

ControlAnswer SampleAnswer() {
  ControlAnswer answer;
  answer.Say("started A");
  answer.Fail("B: " + kAwkward);
  answer.sites.push_back({.id = "A", .name = "Alpha", .port = 8080, .source = "/srv/a",
                          .auto_run = true, .state = "running", .pid = 4242, .uptime = 3600,
                          .restarts = 2, .last_recovery = "2024-03-07 05:09:00",
                          .last_recovery_reason = "process gone"});
  answer.sites.push_back({.id = "B", .state = "stopped"});
  return answer;
}

TEST(ControlProtocol, AnswersComeBackAsTheyWere) {
  ControlAnswer answer = SampleAnswer();
  EXPECT_EQ(answer.exit_code, kExitFailed) << "a failure sets the code";
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(answer)), answer);
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(ControlAnswer{})), ControlAnswer{});
}

TEST(ControlProtocol, AnAnswerCutAnywhereIsNoAnswer) {
  std::string text = EncodeAnswer(SampleAnswer());
  for (size_t length = 0; length < text.size(); ++length)
    EXPECT_EQ(DecodeAnswer(text.substr(0, length)), std::nullopt) << length;
  EXPECT_EQ(DecodeAnswer(text + "say\tmore\n"), std::nullopt) << "nothing after the end";
  EXPECT_EQ(DecodeAnswer("site\tA\n" + EncodeFields({"end", "0"})), std::nullopt);
  EXPECT_EQ(DecodeAnswer(EncodeFields({"end", "x"})), std::nullopt);
}

}  // namespace
}  // namespace zelmor::monitor
