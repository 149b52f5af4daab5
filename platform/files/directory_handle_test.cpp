#include "platform/files/directory_handle.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

std::string Content(const testing::TempDir& dir, std::string_view name) {
  return ReadFile(dir.File(name)).value_or("<missing>");
}

// A rename that must not replace tells a target that is there already from
// any other failure, and leaves both files as they were then.
TEST(DirectoryHandle, MoveNoReplaceTellsAnExistingTargetApart) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // written before, each with its name as content
    NewFile outcome;
    std::string from_after, to_after;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "target missing", .files = {"from"}, .outcome = NewFile::kCreated, .from_after = "<missing>", .to_after = "from"},
      {.name = "target exists", .files = {"from", "to"}, .outcome = NewFile::kExists, .from_after = "from", .to_after = "to"},
      {.name = "source missing", .files = {}, .outcome = NewFile::kFailed, .from_after = "<missing>", .to_after = "<missing>"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const std::string& file : c.files) dir.Write(file, file);
    auto handle = DirectoryHandle::Open(dir.path());
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->MoveNoReplace("from", "to"), c.outcome);
    EXPECT_EQ(Content(dir, "from"), c.from_after);
    EXPECT_EQ(Content(dir, "to"), c.to_after);
  }
}

// Write replaces the whole content in place (the same file, so nothing is
// freed and allocated again), whether the caller tells the size the file
// had or leaves it to be asked.
TEST(DirectoryHandle, WriteReplacesTheWholeContentInPlace) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "new file", .before = std::nullopt, .bytes = "abc"},
      {.name = "new empty file", .before = std::nullopt, .bytes = ""},
      {.name = "shorter", .before = "longer content", .bytes = "short"},
      {.name = "longer", .before = "ab", .bytes = "abcdef"},
      {.name = "same size", .before = "abc", .bytes = "xyz"},
      {.name = "emptied", .before = "abc", .bytes = ""},
      {.name = "empty over empty", .before = "", .bytes = ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    for (const bool size_told : {false, true}) {
      SCOPED_TRACE(c.name + (size_told ? ", size told" : ", size asked"));
      testing::TempDir dir;
      if (c.before) dir.Write("file", *c.before);
      struct stat before {};
      ::stat(dir.File("file").c_str(), &before);
      auto handle = DirectoryHandle::Open(dir.path());
      ASSERT_TRUE(handle);
      std::optional<int64_t> size;
      if (size_told) size = c.before ? static_cast<int64_t>(c.before->size()) : -1;
      EXPECT_TRUE(handle->Write("file", c.bytes, size));
      EXPECT_EQ(Content(dir, "file"), c.bytes);
      struct stat after {};
      ASSERT_EQ(::stat(dir.File("file").c_str(), &after), 0);
      if (c.before) {
        EXPECT_EQ(after.st_ino, before.st_ino);
      }
    }
  }
}

TEST(DirectoryHandle, WriteThatCannotBeDoneIsReported) {
  testing::TempDir dir;
  ASSERT_TRUE(CreateDirectory(dir.File("folder")));
  auto handle = DirectoryHandle::Open(dir.path());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->Write("folder", "x"));
  EXPECT_FALSE(handle->Write("folder", "x", -1));
  EXPECT_FALSE(handle->Write("missing/file", "x"));
}

// A disk that fills up in the middle of an append: what the append wrote
// before it failed is cut off again, so trying it again whole (as the spool
// and the access log do) never writes a part twice. Both ways of appending.
TEST(DirectoryHandle, AppendThatFailsHalfWayLeavesTheFileAsItWas) {
  testing::TempDir dir;
  const std::string small = dir.File("small");
  ASSERT_TRUE(CreateDirectory(small));
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  auto handle = DirectoryHandle::Open(small);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->Append("a.tmp", "head:"));
  ASSERT_TRUE(AppendFile(small + "/b.tmp", "head:"));
  // Full, but for the rest of the page each file has begun: a long append
  // gets that far and then fails.
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  const std::string bytes(10000, 'x');
  EXPECT_FALSE(handle->Append("a.tmp", bytes));
  EXPECT_FALSE(AppendFile(small + "/b.tmp", bytes));
  EXPECT_EQ(ReadFile(small + "/a.tmp").value_or("").size(), 5u);
  EXPECT_EQ(ReadFile(small + "/b.tmp").value_or("").size(), 5u);

  // Room again: the same append, tried again, is there once.
  ASSERT_TRUE(DeleteFile(small + "/filler"));
  EXPECT_TRUE(handle->Append("a.tmp", bytes));
  EXPECT_TRUE(AppendFile(small + "/b.tmp", bytes));
  for (const char* name : {"/a.tmp", "/b.tmp"}) {
    const std::string content = ReadFile(small + name).value_or("");
    EXPECT_EQ(content.size(), 5 + bytes.size()) << name;
    EXPECT_TRUE(content == "head:" + bytes) << name;
  }
}

// Delete answers whether a file of that name is left.
TEST(DirectoryHandle, DeleteIsTrueWhenNoFileIsLeft) {
  testing::TempDir dir;
  dir.Write("file", "x");
  ASSERT_TRUE(CreateDirectory(dir.File("folder")));
  auto handle = DirectoryHandle::Open(dir.path());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->Delete("file"));
  EXPECT_FALSE(PathExists(dir.File("file")));
  EXPECT_TRUE(handle->Delete("missing"));
  EXPECT_FALSE(handle->Delete("folder"));  // not a file: it stays
  EXPECT_TRUE(PathExists(dir.File("folder")));
}

}  // namespace
}  // namespace zelmor::platform
