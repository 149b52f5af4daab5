#include "platform/system/account.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

TEST(Account, KnowsWhoOwnsAFileAndTheNamesOfAccounts) {
  testing::TempDir dir;
  std::string file = dir.Write("f", "x");
  EXPECT_EQ(OwnerOf(file), EffectiveAccount());
  EXPECT_EQ(OwnerOf(dir.File("missing")), std::nullopt);
  EXPECT_EQ(AccountName(0), "root");
  EXPECT_EQ(AccountName(2147480000), "2147480000") << "no entry: the number";
}

TEST(Account, RootBecomesTheOwnerOfWhatItIsToWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may become another account";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    std::string error;
    if (!BecomeAccount(65534, &error)) ::_exit(2);
    // For good: neither the effective nor the saved id can go back.
    if (::getuid() != 65534 || ::geteuid() != 65534 || ::setuid(0) == 0) ::_exit(3);
    ::_exit(WriteFile(dir.File("made"), "x") ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(OwnerOf(dir.File("made")), 65534);
}

TEST(Account, AnotherAccountCannotBecomeRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may";
  std::string error;
  EXPECT_FALSE(BecomeAccount(0, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace zelmor::platform
