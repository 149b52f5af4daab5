/*
 * Tests the one-copy lock: a second Acquire is refused while a lock lives, the holder's id can be
 * read back, and the lock ends with the holder object or the holder process.
 */
#include "platform/system/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

TEST(InstanceLock, OneHolderAtATimeAndItsIdIsKnown) {
  testing::TempDir dir;
  std::string path = dir.File(".lock");
  EXPECT_EQ(InstanceLockHolder(path), -1);  // no file yet
  {
    auto first = InstanceLock::Acquire(path);
    ASSERT_NE(first, nullptr);
    // Another open file description of the same file (as a second copy of
    // the program has) cannot take it.
    std::string error = "not cleared";
    // flock belongs to the open file description, so a second Acquire fails even in the same
    // process, and it leaves the error text empty.
    EXPECT_EQ(InstanceLock::Acquire(path, &error), nullptr);
    EXPECT_EQ(error, "") << "held by another: no failure to report";
    EXPECT_EQ(InstanceLockHolder(path), getpid());
  }
  EXPECT_EQ(InstanceLockHolder(path), -1);
  EXPECT_NE(InstanceLock::Acquire(path), nullptr);
}

TEST(InstanceLock, EndsWithItsHolder) {
  testing::TempDir dir;
  std::string path = dir.File(".lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child takes the lock and reports through the pipe; the parent's blocking read holds the
  // checks below until the lock is taken.
  pid_t child = fork();
  if (child == 0) {
    auto lock = InstanceLock::Acquire(path);
    char byte = lock ? '1' : '0';
    (void)!write(ready[1], &byte, 1);
    pause();  // until killed
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_EQ(byte, '1');
  EXPECT_EQ(InstanceLockHolder(path), child);
  EXPECT_EQ(InstanceLock::Acquire(path), nullptr);
  kill(child, SIGKILL);
  // SIGKILL runs no destructor. Waiting for the child ensures the system has closed its
  // descriptor, releasing the lock, before the last Acquire.
  waitpid(child, nullptr, 0);
  EXPECT_NE(InstanceLock::Acquire(path), nullptr);
}

TEST(InstanceLock, AFileThatCannotBeMadeSaysWhy) {
  testing::TempDir dir;
  std::string error;
  EXPECT_EQ(InstanceLock::Acquire(dir.File("missing/.lock"), &error), nullptr);
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(InstanceLockHolder(dir.File("missing/.lock")), -1);
}

}  // namespace
}  // namespace zelmor::platform
