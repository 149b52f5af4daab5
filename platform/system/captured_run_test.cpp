#include "platform/system/captured_run.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

// Generous: it only ends a failing run.
constexpr int kTimeoutMs = 30000;

TEST(CapturedRun, CollectsTheOutputAndTheExitCode) {
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"lines and a status", "printf 'a:1: one\\nb:0: two\\n'; exit 1", 1, "a:1: one\nb:0: two\n"},
      {"nothing", "exit 0", 0, ""},
      {"standard error is not collected", "echo out; echo err >&2; exit 2", 2, "out\n"},
      {"a signal", "kill -TERM $$", 128 + 15, ""},
      {"output closed before the end", "echo early; exec >&-; sleep 0.2; exit 5", 5, "early\n"},
  };
  for (const Case& c : cases) {
    CapturedRun run = RunCaptured({"/bin/sh", "-c", c.script}, 4096, kTimeoutMs);
    EXPECT_TRUE(run.started) << c.name;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
    EXPECT_FALSE(run.timed_out || run.cut) << c.name;
  }
}

TEST(CapturedRun, AProgramThatRunsTooLongOrSaysTooMuchIsKilled) {
  CapturedRun slow = RunCaptured({"/bin/sh", "-c", "echo started; exec sleep 600"}, 4096, 300);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.output, "started\n");
  EXPECT_EQ(slow.exit_code, 128 + 9);

  CapturedRun talkative = RunCaptured({"/bin/sh", "-c", "exec yes"}, 1000, kTimeoutMs);
  EXPECT_TRUE(talkative.cut);
  EXPECT_FALSE(talkative.timed_out);
  EXPECT_EQ(talkative.output.size(), 1000u);
}

TEST(CapturedRun, AMissingProgramIsNotStarted) {
  testing::TempDir dir;
  CapturedRun run = RunCaptured({dir.File("missing")}, 4096, kTimeoutMs);
  EXPECT_FALSE(run.started);
  EXPECT_EQ(run.error, "No such file or directory");
}

}  // namespace
}  // namespace zelmor::platform
