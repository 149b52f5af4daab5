/*
 * Tests StartDetachedProcess end to end: PATH lookup, a new session, arguments passed without a
 * shell, refusal of anything execve cannot run, and handing on only the named descriptors and
 * environment entries. Each test works in its own folder under /tmp. Start records the ids of
 * started programs and TearDown kills them, since they are detached and the test never waits for
 * them.
 */
#include "platform/system/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/files/files.h"

namespace zelmor::platform {
namespace {

// A fresh folder under /tmp per test; programs started by a test are
// stopped by their process id.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    for (int pid : started_) kill(pid, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  int Start(const std::vector<std::string>& argv, const Inheritance& inheritance = {}) {
    int pid = StartDetachedProcess(argv, inheritance);
    // Only positive ids are kept, so a failed start leaves nothing for TearDown to kill.
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  std::string Script(const std::string& name, const std::string& text, bool executable) {
    std::string path = root_ + "/" + name;
    EXPECT_TRUE(WriteFile(path, text));
    chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }
  // Waits up to thirty seconds (a bound for a failing run only).
  static bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string root_;
  std::vector<int> started_;
};

TEST_F(ProcessTest, StartsInItsOwnSessionAndReturnsItsId) {
  int pid = Start({"sleep", "30"});  // found in PATH
  ASSERT_GT(pid, 0);
  // The intermediate child calls setsid before forking the program, so the program's session
  // differs from the test's.
  EXPECT_NE(getsid(pid), getsid(0));
  EXPECT_EQ(kill(pid, 0), 0);
}

TEST_F(ProcessTest, ArgumentsArriveWhole) {
  // A shell would split this at the blank and the ";" and expand "$(...)".
  std::string target = root_ + "/a b;$(echo c)";
  // touch gets the whole string as one argument, so the file with the literal name appears and no
  // file "a" does.
  ASSERT_GT(Start({"/usr/bin/touch", target}), 0);
  EXPECT_TRUE(Eventually([&] { return PathExists(target); }));
  EXPECT_FALSE(PathExists(root_ + "/a"));
}

TEST_F(ProcessTest, WhatCannotBeExecutedIsNotStarted) {
  std::string marker = root_ + "/ran";
  // Without an interpreter line execve refuses the file; a shell would run it.
  std::string no_format = Script("no_format", "touch " + marker + "\n", true);
  std::string not_executable = Script("document.txt", "text", false);
  // The path has a "/", so it is run as given; execve fails and its errno comes back through the
  // error pipe.
  EXPECT_EQ(StartDetachedProcess({no_format}), -1);
  EXPECT_EQ(StartDetachedProcess({not_executable}), -1);
  EXPECT_EQ(StartDetachedProcess({root_ + "/missing"}), -1);
  // No "/" and nothing in PATH, so ResolveProgram finds no file and the call returns before
  // forking.
  EXPECT_EQ(StartDetachedProcess({"no-such-program-anywhere"}), -1);
  EXPECT_EQ(StartDetachedProcess({}), -1);
  // Gives a wrongly started program time to create the marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(PathExists(marker));
}

TEST_F(ProcessTest, ScriptWithInterpreterLineRuns) {
  std::string marker = root_ + "/ran";
  std::string script = Script("script.sh", "#!/bin/sh\ntouch \"$1\"\n", true);
  ASSERT_GT(Start({script, marker}), 0);
  EXPECT_TRUE(Eventually([&] { return PathExists(marker); }));
}

TEST_F(ProcessTest, OnlyTheNamedDescriptorsAndEnvironmentAreHandedOn) {
  int kept[2], other[2];
  ASSERT_EQ(pipe2(kept, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(other, 0), 0);  // not close-on-exec, and still not inherited
  const std::string out = root_ + "/out";
  const std::string script =
      Script("report.sh",
             "#!/bin/sh\n"
             "echo \"$ZELMOR_A $ZELMOR_B\" >&" +
                 std::to_string(kept[1]) +
                 "\n"
                 "if [ -e /proc/self/fd/" +
                 std::to_string(other[1]) + " ]; then echo leaked; else echo closed; fi > \"$1\"\n",
             true);
  // kept[1] is close-on-exec but listed, so ExecProgram clears its flag; other[1] lacks the flag
  // yet is closed because close_range marks every descriptor from 3 upwards.
  ASSERT_GT(Start({script, out}, Inheritance{{kept[1]}, {"ZELMOR_A=one", "ZELMOR_B=two"}}), 0);
  ::close(kept[1]);
  ::close(other[1]);
  char buffer[64] = {};
  // The last byte of the buffer stays zero, so EXPECT_STREQ sees a terminated string.
  ASSERT_GT(::read(kept[0], buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "one two\n");
  EXPECT_TRUE(Eventually([&] { return ReadFile(out).value_or("") == "closed\n"; }));
  ::close(kept[0]);
  ::close(other[0]);
}

}  // namespace
}  // namespace zelmor::platform
