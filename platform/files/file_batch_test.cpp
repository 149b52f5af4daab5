#include "platform/files/file_batch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

// Every case runs on both paths: io_uring (where this machine has it) and
// the system calls the operator can force. The outcome must be the same.
class FileBatch : public ::testing::TestWithParam<FileBatchPath> {
 protected:
  void SetUp() override {
    if (GetParam() == FileBatchPath::kSystemCalls)
      setenv("ZELMOR_NO_IO_URING", "1", 1);
    else
      unsetenv("ZELMOR_NO_IO_URING");
    std::string why;
    if (ChooseFileBatchPath(why) != GetParam()) GTEST_SKIP() << "io_uring not usable: " << why;
    ASSERT_TRUE(dir_.ok());
    handle_ = DirectoryHandle::Open(dir_.path());
    ASSERT_TRUE(handle_);
  }
  void TearDown() override { unsetenv("ZELMOR_NO_IO_URING"); }

  static FileWrite Rewrite(std::string name, std::string_view bytes,
                           std::optional<int64_t> size_before, HeldFile* held = nullptr) {
    FileWrite write;
    write.name = std::move(name);
    write.bytes = bytes;
    write.size_before = size_before;
    write.held = held;
    return write;
  }
  static FileWrite CreateNew(std::string name, std::string_view bytes) {
    FileWrite write;
    write.kind = FileWrite::kCreateNew;
    write.name = std::move(name);
    write.bytes = bytes;
    return write;
  }
  void Run(std::vector<FileWrite>& writes) { RunFileBatch(*handle_, writes); }
  std::string Read(std::string_view name) {
    return ReadFile(dir_.File(name)).value_or("<missing>");
  }

  testing::TempDir dir_;
  std::optional<DirectoryHandle> handle_;
};

// A batch as a request makes it: each write's outcome its own, the files
// holding exactly the new content, whatever size the caller said the file
// had, and whether or not the size was known.
TEST_P(FileBatch, EachWriteHasItsOwnOutcomeAndExactContent) {
  dir_.Write("longer.txt", "an earlier, longer content");
  dir_.Write("taken.tmp", "there before");
  CreateDirectory(dir_.File("a-folder"));  // no file can be written there
  std::vector<FileWrite> writes = {
      Rewrite("new.txt", "fresh", -1),
      Rewrite("longer.txt", "short", std::nullopt),  // asked, then cut
      CreateNew("taken.tmp", "mine"),
      Rewrite("a-folder", "lost", -1),
      CreateNew("made.tmp", "request bytes"),
      Rewrite("empty.tmp", "", -1),
  };
  Run(writes);
  const NewFile expected[] = {NewFile::kCreated, NewFile::kCreated, NewFile::kExists,
                              NewFile::kFailed,  NewFile::kCreated, NewFile::kCreated};
  for (std::size_t i = 0; i < writes.size(); ++i)
    EXPECT_EQ(writes[i].result, expected[i]) << writes[i].name;
  EXPECT_EQ(Read("new.txt"), "fresh");
  EXPECT_EQ(Read("longer.txt"), "short");
  EXPECT_EQ(Read("taken.tmp"), "there before");
  EXPECT_EQ(Read("made.tmp"), "request bytes");
  EXPECT_EQ(Read("empty.tmp"), "");
  struct stat info {};
  ASSERT_EQ(::stat(dir_.File("made.tmp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "request data is this account's alone";
}

// A write that needs the one before it is left undone when that one was
// not made (a stamped file found there already), and made when it was.
TEST_P(FileBatch, AWriteThatNeedsThePreviousOneWaitsForIt) {
  dir_.Write("Data.1.tmp", "an earlier request");
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "stamped file there" : "stamped file new");
    const std::string stamped = taken ? "Data.1.tmp" : "Data.2.tmp";
    std::vector<FileWrite> writes = {Rewrite("IP.1.txt", "127.0.0.1:9", -1),
                                     CreateNew(stamped, "GET / HTTP/1.1\r\n\r\n"),
                                     Rewrite("Body.tmp", "body", -1)};
    writes.back().needs_previous = true;
    Run(writes);
    EXPECT_EQ(writes[0].result, NewFile::kCreated);
    EXPECT_EQ(writes[1].result, taken ? NewFile::kExists : NewFile::kCreated);
    EXPECT_EQ(writes[2].result, taken ? NewFile::kFailed : NewFile::kCreated);
    EXPECT_EQ(Read("Body.tmp"), taken ? "<missing>" : "body");
    EXPECT_EQ(Read("IP.1.txt"), "127.0.0.1:9");
  }
}

// A held file is opened at its first write and written in place after:
// it holds the last content, shorter or longer (the last one, no longer
// cut, goes to the ring beside the other file), and counts against the
// budget until it is closed.
TEST_P(FileBatch, HeldFileIsRewrittenInPlaceAndCounted) {
  HeldFile held;
  std::optional<int64_t> size = -1;
  const std::size_t before = HeldFileCount();
  for (const std::string_view text : {"a longer first content", "short", "", "grown again!"}) {
    std::vector<FileWrite> writes = {Rewrite("Head_History.txt", text, size, &held),
                                     Rewrite("Response.1.txt", text, size)};
    Run(writes);
    EXPECT_EQ(writes[0].result, NewFile::kCreated) << text;
    EXPECT_EQ(Read("Head_History.txt"), text);
    EXPECT_EQ(Read("Response.1.txt"), text);
    size = static_cast<int64_t>(text.size());
    EXPECT_TRUE(held.IsOpen());
    EXPECT_EQ(HeldFileCount(), before + 1);
  }
  held.Close();
  EXPECT_EQ(HeldFileCount(), before);
  EXPECT_LT(before, HeldFileBudget());
}

INSTANTIATE_TEST_SUITE_P(BothPaths, FileBatch,
                         ::testing::Values(FileBatchPath::kIoUring, FileBatchPath::kSystemCalls),
                         [](const auto& info) {
                           return info.param == FileBatchPath::kIoUring ? "IoUring" : "SystemCalls";
                         });

}  // namespace
}  // namespace zelmor::platform
