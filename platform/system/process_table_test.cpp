/*
 * Tests the /proc snapshot with copies of /bin/sleep under unique names, so that matching by full
 * executable path finds only the test's own children. It checks naming, a renamed-over image, the
 * start-time guard against recycled ids, zombies and stopped processes.
 */
#include "platform/system/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "platform/system/child_process.h"
#include "platform/system/system_info.h"
#include "tests/support/started_children.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

using zelmor::testing::Eventually;

// Exact string match on the path, so names that differ only in case are different processes.
std::vector<ProcessEntry> Running(const std::string& executable) {
  std::vector<ProcessEntry> found;
  for (ProcessEntry& entry : SnapshotProcesses())
    if (entry.executable == executable) found.push_back(std::move(entry));
  return found;
}

// Copies of /bin/sleep under names of our own in a fresh folder, started as
// children and killed and reaped when the test ends.
class ProcessTableTest : public ::testing::Test {
 protected:
  std::string Image(const std::string& name) {
    std::string path = dir_.File(name);
    EXPECT_TRUE(CopyFile("/bin/sleep", path, true));
    chmod(NativePath(path).c_str(), 0755);
    return path;
  }
  int Start(const std::string& image) { return children_.Start({image, "30"}, ""); }

  testing::TempDir dir_;
  testing::StartedChildren children_;
};

TEST_F(ProcessTableTest, NamesEachProcessByItsFullExecutablePath) {
  // Two names differing only in case: each must match only its own process.
  std::string image = Image("Web_SHOP");
  std::string other = Image("web_shop");
  int pid = Start(image);
  ASSERT_GT(pid, 0);
  ASSERT_GT(Start(other), 0);
  auto found = Running(image);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, pid);
  EXPECT_GT(found[0].start_time, 0u);
  EXPECT_TRUE(IsProcessRunning(found[0]));

  auto self = Running(ExecutablePath());
  ASSERT_FALSE(self.empty());
  auto all = SnapshotProcesses();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

TEST_F(ProcessTableTest, AReplacedImageKeepsItsPath) {
  std::string image = Image("Web_\xd6\xd0");  // "Web_中"
  int old_pid = Start(image);
  ASSERT_GT(old_pid, 0);
  // The next launch renames a fresh copy over the running image.
  std::string fresh = Image(".Web_new");
  // The running process's exe link now ends in " (deleted)". The snapshot strips that suffix, so
  // the old process still matches the path, and it matches only once because the fresh copy was
  // never started.
  ASSERT_TRUE(ReplaceFile(fresh, image));
  auto found = Running(image);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, old_pid);
}

TEST_F(ProcessTableTest, SignalsReachOnlyTheProcessTheSnapshotSaw) {
  std::string image = Image("Web_A");
  ASSERT_GT(Start(image), 0);
  auto found = Running(image);
  ASSERT_EQ(found.size(), 1u);

  ProcessEntry recycled = found[0];
  // IsSameProcess compares the start time read from stat, so all three calls below must refuse
  // this entry.
  recycled.start_time += 1;  // the same id, another process
  EXPECT_FALSE(TerminateProcess(recycled));
  EXPECT_FALSE(KillProcess(recycled));
  EXPECT_FALSE(IsProcessRunning(recycled));
  EXPECT_TRUE(IsProcessRunning(found[0]));

  // sleep ends on SIGTERM but stays unreaped in state Z, so it no longer counts as running and the
  // snapshot leaves it out.
  EXPECT_TRUE(TerminateProcess(found[0]));
  // Ended but not reaped yet: a zombie no longer runs and is not listed.
  EXPECT_TRUE(Eventually([&] { return !IsProcessRunning(found[0]); }));
  EXPECT_TRUE(Running(image).empty());
  ReapChildProcesses();
  // SendSignal does not exclude zombies; only after reaping is stat gone and the kill refused.
  EXPECT_FALSE(KillProcess(found[0]));
}

TEST_F(ProcessTableTest, KillEndsAStoppedProcess) {
  std::string image = Image("Web_B");
  int pid = Start(image);
  ASSERT_GT(pid, 0);
  auto found = Running(image);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // kill succeeds on a stopped process: SIGTERM stays pending, while SIGKILL ends it without it
  // continuing.
  EXPECT_TRUE(TerminateProcess(found[0]));  // held until it continues
  EXPECT_TRUE(KillProcess(found[0]));
  EXPECT_TRUE(Eventually([&] { return !IsProcessRunning(found[0]); }));
}

}  // namespace
}  // namespace zelmor::platform
