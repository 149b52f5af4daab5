#include "platform/files/served_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

// Far enough ahead that every file of the test counts as settled.
int64_t Later() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<int64_t>(now.tv_sec) + 3600) * 1'000'000'000;
}

int64_t ChangedNs(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

// The content served for `path`, or "<handle>" when it is sent from the
// open file, "<none>" when nothing can be sent.
std::string Served(const std::string& path, int64_t now_ns = Later()) {
  std::optional<OpenedEntry> entry = OpenServedEntryAt(path, now_ns);
  if (!entry || !entry->file) return "<none>";
  if (!entry->file->Content()) return entry->file->NativeHandle() >= 0 ? "<handle>" : "<broken>";
  return *entry->file->Content();
}

const std::string* KeptContent(const std::string& path) {
  std::optional<OpenedEntry> entry = OpenServedEntryAt(path, Later());
  return entry && entry->file ? entry->file->Content() : nullptr;
}

TEST(ServedFilesTest, SmallFileIsKeptAndReadOnce) {
  testing::TempDir dir;
  const std::string path = dir.Write("a.html", "hello");
  std::optional<OpenedEntry> first = OpenServedEntryAt(path, Later());
  ASSERT_TRUE(first && first->file && first->file->Content());
  EXPECT_EQ(*first->file->Content(), "hello");
  EXPECT_EQ(first->file->NativeHandle(), -1);
  EXPECT_EQ(first->file->Size(), 5);
  EXPECT_EQ(first->info.size, 5);
  EXPECT_FALSE(first->info.is_directory);
  EXPECT_EQ(first->info.written.seconds, LastWriteTime(path)->seconds);
  char middle[3] = {};
  EXPECT_EQ(first->file->ReadAt(1, middle, 3), 3);
  EXPECT_EQ(std::string(middle, 3), "ell");
  EXPECT_EQ(first->file->ReadAt(4, middle, 3), 1);
  EXPECT_EQ(first->file->ReadAt(9, middle, 3), 0);
  // The second request finds the very content read by the first.
  std::optional<OpenedEntry> second = OpenServedEntryAt(path, Later());
  ASSERT_TRUE(second && second->file);
  EXPECT_EQ(second->file->Content(), first->file->Content());
}

// Every way a file can change under its name is seen at the next request.
TEST(ServedFilesTest, ChangedFileIsReadAfresh) {
  struct Case {
    const char* what;
    void (*change)(testing::TempDir&, const std::string& path);
    std::string expected;
  };
  const Case cases[] = {
      {"rewritten in place, same size",
       [](testing::TempDir& dir, const std::string&) { dir.Write("f", "HELLO"); }, "HELLO"},
      {"grown", [](testing::TempDir& dir, const std::string&) { dir.Write("f", "hello!"); },
       "hello!"},
      {"replaced by a rename",
       [](testing::TempDir& dir, const std::string& path) {
         ASSERT_TRUE(ReplaceFile(dir.Write("g", "other"), path));
       },
       "other"},
      {"deleted", [](testing::TempDir&, const std::string& path) { ASSERT_TRUE(DeleteFile(path)); },
       "<none>"},
      {"made a folder",
       [](testing::TempDir&, const std::string& path) {
         ASSERT_TRUE(DeleteFile(path));
         ASSERT_TRUE(CreateDirectory(path));
       },
       "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = dir.Write("f", "hello");
    ASSERT_EQ(Served(path), "hello");
    ASSERT_NE(KeptContent(path), nullptr);
    // A change within the same tick of the file system's clock is what the
    // settling time covers; here the change must carry a later time.
    const int64_t before = ChangedNs(path);
    for (int i = 0; i < 5000 && ChangedNs(dir.Write("tick", "x")) <= before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.change(dir, path);
    EXPECT_EQ(Served(path), c.expected);
  }
}

TEST(ServedFilesTest, WhatIsNotKept) {
  testing::TempDir dir;
  // Larger than kept files: sent from the open file.
  const std::string big = dir.Write("big", std::string(kServedFileMaxBytes + 1, 'b'));
  EXPECT_EQ(Served(big), "<handle>");
  const std::string exact = dir.Write("exact", std::string(kServedFileMaxBytes, 'e'));
  EXPECT_EQ(Served(exact), std::string(kServedFileMaxBytes, 'e'));
  // Changed moments ago: not settled, sent from the open file each time.
  const std::string fresh = dir.Write("fresh", "new");
  EXPECT_EQ(Served(fresh, ChangedNs(fresh) + kServedFileSettledNs - 1), "<handle>");
  EXPECT_EQ(Served(fresh, ChangedNs(fresh) + kServedFileSettledNs - 1), "<handle>");
  EXPECT_EQ(Served(fresh, ChangedNs(fresh) + kServedFileSettledNs + 1), "new");
  // A folder has its status and no file; nothing is nothing.
  ASSERT_TRUE(CreateDirectory(dir.File("folder")));
  std::optional<OpenedEntry> folder = OpenServedEntryAt(dir.File("folder"), Later());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->info.is_directory);
  EXPECT_FALSE(folder->file);
  EXPECT_FALSE(OpenServedEntryAt(dir.File("missing"), Later()));
  EXPECT_FALSE(OpenServedEntryAt(dir.File("missing/below"), Later()));
  // The hidden name is told as OpenEntry tells it.
  const std::string hidden = dir.Write(".hidden", "h");
  EXPECT_TRUE(OpenServedEntryAt(hidden, Later())->info.hidden);
  EXPECT_TRUE(OpenServedEntryAt(hidden, Later())->info.hidden);
}

TEST(ServedFilesTest, ReadServedFileReadsAsReadFile) {
  testing::TempDir dir;
  const std::string big(kServedFileMaxBytes * 3, 'b');
  for (const std::string& content : {std::string("small"), std::string(), big}) {
    const std::string path = dir.Write("f" + std::to_string(content.size()), content);
    EXPECT_EQ(ReadServedFile(path), content);
    EXPECT_EQ(ReadServedFile(path), content);
  }
  ASSERT_TRUE(CreateDirectory(dir.File("folder")));
  EXPECT_EQ(ReadServedFile(dir.File("folder")), std::nullopt);
  EXPECT_EQ(ReadServedFile(dir.File("missing")), std::nullopt);
}

// Past the count, the least recently served file goes; one served again
// stays.
TEST(ServedFilesTest, LeastRecentlyServedGoesFirst) {
  testing::TempDir dir;
  const std::string first = dir.Write("first", "1");
  const std::string second = dir.Write("second", "2");
  // Held here, so that no later content can take its address.
  const std::optional<OpenedEntry> first_entry = OpenServedEntryAt(first, Later());
  ASSERT_TRUE(first_entry && first_entry->file && first_entry->file->Content());
  const std::string* second_kept = KeptContent(second);
  ASSERT_NE(second_kept, nullptr);
  for (std::size_t i = 0; i < kServedFilesMaxCount; ++i) {
    if (i == kServedFilesMaxCount / 2) {
      ASSERT_EQ(KeptContent(second), second_kept);
    }
    const std::string path = dir.Write("n" + std::to_string(i), "x");
    ASSERT_EQ(Served(path), "x");
  }
  EXPECT_EQ(KeptContent(second), second_kept);
  // Gone, so read again.
  const std::string* again = KeptContent(first);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first_entry->file->Content());
  EXPECT_EQ(*again, "1");
}

}  // namespace
}  // namespace zelmor::platform
