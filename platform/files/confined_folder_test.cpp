/*
 * Runs each ConfinedFolder test twice, once per Resolution, in a temporary sandbox: "in" is the
 * confined folder and "outside" sits beside it with one file. The tests create folders and files,
 * check that existing files are emptied and names are converted to native form, and delete files.
 * Links, FIFOs, folders and climbing or absolute names must fail without touching anything in
 * "outside".
 */
#include "platform/files/confined_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

using Resolution = ConfinedFolder::Resolution;

// Whether this kernel resolves with openat2, so that kBest runs it.
bool KernelHasOpenat2() {
  // The probe only reports; the tests pass either way, because kBest falls back to the walk when
  // openat2 fails with ENOSYS or EPERM.
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof(how));
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0;
}

// A sandbox holding the confined folder "in" and, beside it, "outside" with
// one file; links inside "in" point at them. Runs once per resolution.
class ConfinedFolderTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(CreateDirectory(In()));
    ASSERT_TRUE(CreateDirectory(dir_.File("outside")));
    dir_.Write("outside/secret.txt", "keep me");
    // Opened only after "in" exists, since Open fails on a missing folder.
    folder_ = ConfinedFolder::Open(In(), GetParam());
    ASSERT_NE(folder_, nullptr);
  }
  std::string In(const std::string& relative = "") const {
    return relative.empty() ? dir_.File("in") : dir_.File("in/" + relative);
  }
  void Link(const std::string& relative, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), In(relative).c_str()), 0);
  }
  bool WriteInside(const std::string& relative, const std::string& bytes) const {
    std::optional<ConfinedFolder::File> file = folder_->CreateFile(relative);
    // Close is checked too, so a write that fails only at close still counts as a failure.
    return file && file->Write(bytes) && file->Close();
  }
  // "outside" holds nothing but its one untouched file.
  void ExpectOutsideUntouched() const {
    // Expects exactly one entry, so a file created through a link would show up here as a second
    // one.
    EXPECT_EQ(ListDirectory(dir_.File("outside"), "*", EntryKind::kAny),
              std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(ReadFile(dir_.File("outside/secret.txt")), "keep me");
  }

  testing::TempDir dir_;
  std::unique_ptr<ConfinedFolder> folder_;
};

TEST_P(ConfinedFolderTest, CreatesFoldersAndFilesAndEmptiesExistingOnes) {
  if (GetParam() == Resolution::kBest)
    std::printf("openat2 %s on this kernel\n", KernelHasOpenat2() ? "runs" : "is missing");
  // An empty name succeeds at once, with nothing created.
  EXPECT_TRUE(folder_->CreateFolders(""));
  ASSERT_TRUE(folder_->CreateFolders("a/b/c"));
  // Folders that already exist are fine: mkdirat's EEXIST is tolerated.
  EXPECT_TRUE(folder_->CreateFolders("a/b"));
  EXPECT_TRUE(IsDirectory(In("a/b/c")));
  ASSERT_TRUE(WriteInside("a/b/f.txt", "first, longer content"));
  // The shorter write proves the truncation: with no ftruncate, writing 6 bytes over the 21
  // already there would read back "second longer content".
  ASSERT_TRUE(WriteInside("a/b/f.txt", "second"));
  EXPECT_EQ(ReadFile(In("a/b/f.txt")), "second");
  // GB18030 names land in UTF-8: "汉" is BA BA in GB18030, E6 B1 89 in UTF-8.
  ASSERT_TRUE(folder_->CreateFolders("\xba\xba"));
  ASSERT_TRUE(WriteInside("\xba\xba/g.txt", "g"));
  EXPECT_EQ(ReadFile(In("\xba\xba/g.txt")), "g");
  EXPECT_TRUE(std::filesystem::exists(In("\xe6\xb1\x89/g.txt")));
  EXPECT_TRUE(folder_->DeleteFile("a/b/f.txt"));
  EXPECT_FALSE(PathExists(In("a/b/f.txt")));
  // unlinkat with flags 0 refuses a directory, so the folder stays.
  EXPECT_FALSE(folder_->DeleteFile("a/b/c"));
  EXPECT_TRUE(IsDirectory(In("a/b/c")));
}

TEST_P(ConfinedFolderTest, LinkToAFolderOutsideIsNeverEntered) {
  Link("link", dir_.File("outside"));
  // mkdirat fails with EEXIST on the link, and the O_NOFOLLOW directory open then refuses it.
  EXPECT_FALSE(folder_->CreateFolders("link"));
  EXPECT_FALSE(folder_->CreateFolders("link/sub"));
  EXPECT_FALSE(folder_->CreateFile("link/new.txt"));
  EXPECT_FALSE(folder_->CreateFile("link/secret.txt"));
  // The parent "link" cannot be opened beneath the folder, so nothing is unlinked.
  EXPECT_FALSE(folder_->DeleteFile("link/secret.txt"));
  // The same link deeper down, behind a real folder.
  ASSERT_TRUE(folder_->CreateFolders("real"));
  // Checks that links are refused beyond the first name too.
  Link("real/link", dir_.File("outside"));
  EXPECT_FALSE(folder_->CreateFile("real/link/new.txt"));
  ExpectOutsideUntouched();
}

TEST_P(ConfinedFolderTest, LinkAsTheFileNameIsNeitherFollowedNorTruncated) {
  Link("file.txt", dir_.File("outside/secret.txt"));
  // With O_CREAT and O_NOFOLLOW, a dangling link fails instead of creating its target, so
  // "outside" still lists one file.
  Link("dangling.txt", dir_.File("outside/created.txt"));
  EXPECT_FALSE(folder_->CreateFile("file.txt"));
  EXPECT_FALSE(folder_->CreateFile("dangling.txt"));
  ExpectOutsideUntouched();
  // Deleting removes the link itself.
  EXPECT_TRUE(folder_->DeleteFile("file.txt"));
  EXPECT_FALSE(PathExists(In("file.txt")));
  ExpectOutsideUntouched();
}

TEST_P(ConfinedFolderTest, FoldersAndFifosAreNotFiles) {
  ASSERT_TRUE(folder_->CreateFolders("d"));
  // A folder cannot be opened for writing.
  EXPECT_FALSE(folder_->CreateFile("d"));
  ASSERT_EQ(mkfifo(In("fifo").c_str(), 0666), 0);
  // O_NONBLOCK keeps this open from waiting for a reader, and the S_ISREG check in CreateFile
  // rejects a FIFO even if the open succeeds.
  EXPECT_FALSE(folder_->CreateFile("fifo"));
  dir_.Write("in/plain", "x");
  // mkdirat gets EEXIST on the file, and the O_DIRECTORY open then fails.
  EXPECT_FALSE(folder_->CreateFolders("plain/sub"));
  EXPECT_FALSE(folder_->CreateFile("plain/sub.txt"));
}

TEST_P(ConfinedFolderTest, NamesThatClimbOrStartAtTheRootAreRefused) {
  for (const char* name : {"../outside/x.txt", "a/../../outside/x.txt", "/tmp/x.txt", "./x.txt",
                           "a//x.txt", "x.txt/", ""}) {
    SCOPED_TRACE(name);
    // IsPlainRelative rejects each of these before any file is opened or unlinked.
    EXPECT_FALSE(folder_->CreateFile(name));
    EXPECT_FALSE(folder_->DeleteFile(name));
  }
  EXPECT_FALSE(folder_->CreateFolders("../outside/sub"));
  EXPECT_FALSE(folder_->DeleteFile("../outside/secret.txt"));
  ExpectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ConfinedFolderTest,
                         ::testing::Values(Resolution::kBest, Resolution::kWalk),
                         [](const auto& info) {
                           // These names become the suffixes of the test names.
                           return info.param == Resolution::kBest ? "Best" : "Walk";
                         });

TEST(ConfinedFolderOpenTest, OnlyFoldersOpen) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A plain file fails the O_DIRECTORY open, just as a missing path fails.
  EXPECT_EQ(ConfinedFolder::Open(dir.Write("f", "x")), nullptr);
  EXPECT_EQ(ConfinedFolder::Open(dir.File("missing")), nullptr);
  EXPECT_NE(ConfinedFolder::Open(dir.path()), nullptr);
}

}  // namespace
}  // namespace zelmor::platform
