#include "platform/system/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "platform/system/process_table.h"
#include "tests/support/started_children.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

using zelmor::testing::Eventually;

bool IsZombieOrGone(int pid) {
  std::optional<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->size() > paren + 2 && (*stat)[paren + 2] == 'Z';
}

class ChildProcessTest : public ::testing::Test {
 protected:
  int Start(const std::vector<std::string>& argv, const std::string& directory) {
    return children_.Start(argv, directory);
  }
  std::string Script(const std::string& name, const std::string& text) {
    std::string path = dir_.Write(name, text);
    chmod(path.c_str(), 0755);
    return path;
  }

  testing::TempDir dir_;
  testing::StartedChildren children_;
};

TEST_F(ChildProcessTest, RunsInItsFolderInItsOwnSessionWithTheArgumentsWhole) {
  std::string folder = dir_.File("instance \xd6\xd0");  // "instance 中": converted for the system
  ASSERT_TRUE(CreateDirectory(folder));
  std::string script = Script("report.sh",
                              "#!/bin/sh\n"
                              "pwd > where.txt\n"
                              "printf '%s|' \"$@\" > args.txt\n"
                              "cut -d' ' -f6 /proc/$$/stat > sid.txt\n");
  int pid = Start({script, "8080", "a b;$(echo c)", "\xd6\xd0"}, folder);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return FileSize(folder + "/sid.txt") > 0; }));
  EXPECT_EQ(ReadFile(folder + "/where.txt").value_or(""), NativePath(folder) + "\n");
  EXPECT_EQ(ReadFile(folder + "/args.txt").value_or(""), "8080|a b;$(echo c)|\xe4\xb8\xad|");
  EXPECT_EQ(ReadFile(folder + "/sid.txt").value_or(""), std::to_string(pid) + "\n");
}

TEST_F(ChildProcessTest, WhatCannotRunIsNotStarted) {
  std::string no_format = Script("no_format", "touch ran\n");  // no interpreter line
  std::string plain = dir_.Write("plain.txt", "text");
  // clang-format off
  struct Case { const char* name; std::vector<std::string> argv; std::string folder; };
  const Case cases[] = {
      {"no executable format", {no_format}, dir_.path()},
      {"not executable", {plain}, dir_.path()},
      {"missing program", {dir_.File("missing")}, dir_.path()},
      {"name without a path", {"sleep", "1"}, dir_.path()},
      {"missing folder", {"/bin/sleep", "1"}, dir_.File("no_folder")},
      {"empty argument vector", {}, dir_.path()},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(StartChildProcess(c.argv, c.folder), -1) << c.name;
  EXPECT_FALSE(PathExists(dir_.File("ran")));
}

TEST_F(ChildProcessTest, EndedChildrenAreReapedAndRunningOnesAreNot) {
  int quick = Start({"/bin/true"}, "");
  int slow = Start({"/bin/sleep", "30"}, "");
  ASSERT_GT(quick, 0);
  ASSERT_GT(slow, 0);
  ASSERT_TRUE(Eventually([&] { return IsZombieOrGone(quick); }));
  int reaped = 0;
  EXPECT_TRUE(Eventually([&] {
    reaped += ReapChildProcesses();
    return !PathExists("/proc/" + std::to_string(quick));
  }));
  EXPECT_EQ(reaped, 1);
  EXPECT_EQ(kill(slow, 0), 0);
  kill(slow, SIGKILL);
  EXPECT_TRUE(Eventually([&] {
    ReapChildProcesses();
    return !PathExists("/proc/" + std::to_string(slow));
  }));
}

}  // namespace
}  // namespace zelmor::platform
