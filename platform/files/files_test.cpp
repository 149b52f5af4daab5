/*
 * Exercises the platform file layer against a real folder made fresh under /tmp for each test.
 * Each test builds its fixtures with the layer's own writers or with direct POSIX calls
 * (utimensat, chmod, symlink, setxattr, mkfifo), then checks what the layer reports and what it
 * leaves on disk. Paths in the program are GB18030 and NativePath turns them into UTF-8 on disk,
 * so the listing tests also compare names across both spellings. Hidden status comes from a
 * leading dot or from the hex text of the user.DOSATTRIB attribute, and the test expects IsHidden,
 * InspectEntry, OpenEntry and ListEntries to agree on it.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace zelmor::platform {
namespace {

using namespace std::string_literals;

// GB18030 and UTF-8 spellings of the same names.
const std::string kGbFolder = "\xd6\xd0\xce\xc4";            // 中文
const std::string kUtf8Folder = "\xe4\xb8\xad\xe6\x96\x87";  // 中文
const std::string kGbZhong = "\xd6\xd0";                     // 中
// 1 << 30 is 1073741824 bytes. Five of these exceed the 4294967296 bytes a 32-bit offset can
// reach, which the sparse-file test relies on.
constexpr int64_t kGiB = int64_t{1} << 30;

// A fresh folder under /tmp per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp fills the XXXXXX in place and creates the folder, so each test gets its own root. A
  // failed ASSERT here stops the test before its body runs.
  void SetUp() override {
    char pattern[] = "/tmp/files_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // The error_code overload keeps remove_all from throwing during teardown. A folder left behind
  // by a failed removal is silently kept.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Joins with a plain slash, so a name may hold subfolders ("tree/a/b") or a trailing slash, and
  // these pass through unchanged.
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // An ASSERT inside a void helper returns only from the helper, so the calling test goes on and
  // its later expectations report as well. Streaming the name shows which write failed.
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(WriteFile(Path(name), bytes)) << name;
  }
  void MakeDir(const std::string& name) { ASSERT_TRUE(CreateDirectory(Path(name))) << name; }
  // "<missing>" differs from every content the tests write, so an absent file fails an equality
  // check instead of passing as an empty string.
  std::string Read(const std::string& name) { return ReadFile(Path(name)).value_or("<missing>"); }

  // Absolute path of this test's temporary folder, set by SetUp and removed by TearDown.
  std::string root_;
};

TEST_F(FilesTest, WriteReplacesAndAppendAdds) {
  Write("f", "a long first content");
  // The shorter second write must truncate the file; a write in place would leave "short first
  // content" behind.
  Write("f", "short");
  EXPECT_EQ(Read("f"), "short");
  EXPECT_TRUE(AppendFile(Path("f"), "+more"));
  // AppendFile creates a file that does not exist yet.
  EXPECT_TRUE(AppendFile(Path("new"), "x"));
  EXPECT_EQ(Read("f"), "short+more");
  EXPECT_EQ(Read("new"), "x");
  // "short" plus "+more" is 5 + 5 = 10 bytes.
  EXPECT_EQ(FileSize(Path("f")), 10);
  // WriteFile does not create missing parent folders.
  EXPECT_FALSE(WriteFile(Path("no/such/folder/f"), "x"));
}

TEST_F(FilesTest, SizeAndTimeOfFilesAndFolders) {
  Write("f", "abc");
  MakeDir("d");
  EXPECT_EQ(FileSize(Path("f")), 3);
  // A folder reports -1, the same as a missing path, so -1 does not tell the two apart.
  EXPECT_EQ(FileSize(Path("d")), -1);
  EXPECT_EQ(FileSize(Path("missing")), -1);
  EXPECT_TRUE(PathExists(Path("d")));
  EXPECT_TRUE(IsDirectory(Path("d")));
  EXPECT_FALSE(IsDirectory(Path("f")));
  // UTIME_OMIT in the first slot leaves the access time alone, and the second slot sets the
  // modification time. The odd nanosecond count shows the time is kept at full precision, not
  // rounded to seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1709788140, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("f").c_str(), times, 0), 0);
  auto time = LastWriteTime(Path("f"));
  ASSERT_TRUE(time);
  EXPECT_EQ(time->seconds, 1709788140);
  EXPECT_EQ(time->nanoseconds, 123456789);
  EXPECT_FALSE(LastWriteTime(Path("missing")));
}

TEST_F(FilesTest, MoveNeverOverwrites) {
  Write("a", "A");
  Write("b", "B");
  // The move fails when the target exists, and both files keep their contents.
  EXPECT_FALSE(MoveFile(Path("a"), Path("b")));
  EXPECT_EQ(Read("a"), "A");
  EXPECT_EQ(Read("b"), "B");

  EXPECT_TRUE(MoveFile(Path("a"), Path("c")));
  EXPECT_FALSE(PathExists(Path("a")));
  EXPECT_EQ(Read("c"), "A");
  EXPECT_FALSE(MoveFile(Path("missing"), Path("d")));

  MakeDir("dir");
  MakeDir("taken");
  // Folders follow the same rule: an existing folder target makes the move fail.
  EXPECT_FALSE(MoveFile(Path("dir"), Path("taken")));
  EXPECT_TRUE(MoveFile(Path("dir"), Path("moved")));
  EXPECT_TRUE(IsDirectory(Path("moved")));
}

TEST_F(FilesTest, ReplaceRenamesOverTheTarget) {
  Write("a", "A");
  Write("b", "B");
  // Unlike MoveFile, ReplaceFile renames over an existing target.
  EXPECT_TRUE(ReplaceFile(Path("a"), Path("b")));
  EXPECT_EQ(Read("b"), "A");
  EXPECT_FALSE(PathExists(Path("a")));
}

TEST_F(FilesTest, CopyKeepsOrReplacesTheTarget) {
  Write("src", "new content");
  Write("dst", "old");
  // false means keep an existing target, so the copy fails and "old" stays.
  EXPECT_FALSE(CopyFile(Path("src"), Path("dst"), false));
  EXPECT_EQ(Read("dst"), "old");
  EXPECT_TRUE(CopyFile(Path("src"), Path("dst"), true));
  EXPECT_EQ(Read("dst"), "new content");
  EXPECT_TRUE(CopyFile(Path("src"), Path("fresh"), false));
  EXPECT_EQ(Read("fresh"), "new content");
  // A failed copy leaves no partial target behind.
  EXPECT_FALSE(CopyFile(Path("missing"), Path("x"), true));
  EXPECT_FALSE(PathExists(Path("x")));
}

TEST_F(FilesTest, CopyOntoItselfLeavesTheFileIntact) {
  Write("self", "precious");
  EXPECT_FALSE(CopyFile(Path("self"), Path("self"), true));
  // "/./self" is a different spelling of the same file. It must still be refused, so the same-file
  // check cannot be a string comparison.
  EXPECT_FALSE(CopyFile(Path("self"), root_ + "/./self", true));
  EXPECT_EQ(Read("self"), "precious");
}

TEST_F(FilesTest, CopyKeepsModeAndLastWriteTime) {
  Write("tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod(Path("tool").c_str(), 0755), 0);
  // Mode 0755 and a modification time with 5 ns are both unlike what a fresh file gets, so the
  // copy can only match them by carrying them over.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("tool").c_str(), times, 0), 0);
  ASSERT_TRUE(CopyFile(Path("tool"), Path("copy"), false));
  struct stat info {};
  ASSERT_EQ(stat(Path("copy").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 5);
}

TEST_F(FilesTest, DeleteAndCreate) {
  Write("f", "x");
  MakeDir("d");
  // DeleteFile removes files only and refuses a folder.
  EXPECT_FALSE(DeleteFile(Path("d")));
  EXPECT_TRUE(IsDirectory(Path("d")));
  EXPECT_TRUE(DeleteFile(Path("f")));
  // A second delete of the same name fails because nothing is left.
  EXPECT_FALSE(DeleteFile(Path("f")));
  EXPECT_FALSE(CreateDirectory(Path("d")));
  // CreateDirectory fails on an existing folder and does not create missing parents.
  EXPECT_FALSE(CreateDirectory(Path("a/b")));
}

TEST_F(FilesTest, ReadOnlyFileIsNotDeletedButALinkToItIs) {
  Write("f", "x");
  // Per the test name, attribute value 1 marks the file read-only, and DeleteFile then refuses it.
  ASSERT_TRUE(SetAttributes(Path("f"), 1));
  ASSERT_EQ(symlink(Path("f").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(DeleteFile(Path("f")));
  EXPECT_EQ(ReadFile(Path("f")), "x");
  // The link's own deletion does not depend on its target's read-only mark.
  EXPECT_TRUE(DeleteFile(Path("link")));
  ASSERT_TRUE(SetAttributes(Path("f"), 0));
  EXPECT_TRUE(DeleteFile(Path("f")));
}

TEST_F(FilesTest, TruncateCutsAndExtends) {
  Write("f", "0123456789");
  EXPECT_TRUE(TruncateFile(Path("f"), 4));
  EXPECT_EQ(Read("f"), "0123");
  EXPECT_TRUE(TruncateFile(Path("f"), 6));
  // The s suffix keeps the two NUL bytes. Without it the literal would end at "0123". Growing a
  // file fills the new bytes with zeros.
  EXPECT_EQ(Read("f"), "0123\0\0"s);
  // A negative size is refused rather than passed on.
  EXPECT_FALSE(TruncateFile(Path("f"), -1));
  EXPECT_FALSE(TruncateFile(Path("missing"), 0));
}

TEST_F(FilesTest, RemoveTreeDeletesEverythingButFollowsNoLink) {
  MakeDir("outside");
  Write("outside/keep.txt", "keep");
  MakeDir("tree");
  MakeDir("tree/a");
  MakeDir("tree/a/b");
  Write("tree/a/b/f.txt", "x");
  Write("tree/top.txt", "y");
  // Both links point out of the tree. Removal must unlink them and not descend through them, or
  // outside/keep.txt would be lost.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/a/link").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside/keep.txt").c_str(), Path("tree/file-link").c_str()), 0);

  EXPECT_TRUE(RemoveDirectoryTree(Path("tree")));
  EXPECT_FALSE(PathExists(Path("tree")));
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
}

TEST_F(FilesTest, RemoveTreeOfALinkRemovesOnlyTheLink) {
  MakeDir("real");
  Write("real/f", "x");
  ASSERT_EQ(symlink(Path("real").c_str(), Path("alias").c_str()), 0);
  // The trailing slash would make a plain path lookup resolve through the link, yet only the link
  // itself is removed and the real folder's file stays.
  EXPECT_TRUE(RemoveDirectoryTree(Path("alias/")));
  EXPECT_EQ(Read("real/f"), "x");
  Write("file", "x");
  // A regular file or a missing path is not a tree, and both give false.
  EXPECT_FALSE(RemoveDirectoryTree(Path("file")));
  EXPECT_FALSE(RemoveDirectoryTree(Path("missing")));
}

TEST_F(FilesTest, ListDirectoryFiltersSortsAndConverts) {
  for (const char* name : {"b.txt", "a.txt", "A.TXT", "c.log", ".hidden.txt"}) Write(name, "");
  Write(kGbZhong + ".txt", "");
  MakeDir("sub");
  MakeDir("sub.txt");
  // A link to a folder and a dangling link show how links are classed, since a dangling link has
  // no kind of its own.
  ASSERT_EQ(symlink(Path("sub").c_str(), Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);

  struct Case {
    std::string name;
    std::string pattern;
    EntryKind kind;
    std::vector<std::string> expected;
  };
  // Names come sorted by raw bytes: '.' comes before 'A', which comes before 'a', and the
  // non-ASCII name comes last. kAny also lists dot names and both kinds of link.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "everything in byte order", .pattern = "*", .kind = EntryKind::kAny,
       .expected = {".hidden.txt", "A.TXT", "a.txt", "b.txt", "c.log", "dangling", "link-to-dir",
                    "sub", "sub.txt", kGbZhong + ".txt"}},
      {.name = "files by extension, case counts", .pattern = "*.txt", .kind = EntryKind::kFiles,
       .expected = {".hidden.txt", "a.txt", "b.txt", kGbZhong + ".txt"}},
      {.name = "question mark takes one character", .pattern = "?.txt",
       .kind = EntryKind::kFiles, .expected = {"a.txt", "b.txt", kGbZhong + ".txt"}},
      {.name = "folders, a link to one included", .pattern = "*",
       .kind = EntryKind::kDirectories, .expected = {"link-to-dir", "sub", "sub.txt"}},
      {.name = "a dangling link is not a folder", .pattern = "d*", .kind = EntryKind::kFiles,
       .expected = {"dangling"}},
      {.name = "nothing matches", .pattern = "*.exe", .kind = EntryKind::kAny, .expected = {}},
      {.name = "chinese pattern", .pattern = kGbZhong + "*", .kind = EntryKind::kAny,
       .expected = {kGbZhong + ".txt"}},
      // clang-format on
  };
  for (const Case& c : cases) {
    // Streaming c.name labels each failing case in the table.
    EXPECT_EQ(ListDirectory(root_, c.pattern, c.kind), c.expected) << c.name;
  }
  // A missing folder, or a path naming a file, yields an empty list rather than an error.
  EXPECT_TRUE(ListDirectory(Path("missing"), "*", EntryKind::kAny).empty());
  EXPECT_TRUE(ListDirectory(Path("b.txt"), "*", EntryKind::kAny).empty());
}

// A listing's entries with what InspectEntry tells of each: the same answers
// from one enumeration.
TEST_F(FilesTest, ListEntriesTellsWhatInspectEntryTellsOfEach) {
  Write("b.txt", "bb");
  Write(".dot", "");
  Write("marked", "m");
  Write(kGbZhong + ".txt", "zh");
  MakeDir("sub");
  ASSERT_EQ(symlink(Path("sub").c_str(), Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  // Per the test, value 2 sets the hidden bit. Where the file system takes no extended attributes
  // this fails, and "marked" is then expected to be visible, so the check follows the call's
  // result.
  const bool attributes = SetAttributes(Path("marked"), 2);

  std::vector<std::string> names;
  // The trailing slash on the folder is accepted, and names come back without it so they can be
  // joined with Path.
  for (const FolderEntry& entry : ListEntries(root_ + "/")) {
    names.push_back(entry.name);
    std::optional<EntryInfo> alone = InspectEntry(Path(entry.name));
    ASSERT_TRUE(alone.has_value()) << entry.name;
    EXPECT_EQ(entry.info.is_directory, alone->is_directory) << entry.name;
    EXPECT_EQ(entry.info.size, alone->size) << entry.name;
    // Only the nanoseconds are compared; seconds are covered by
    // InspectEntryGivesKindSizeAndTimeAtOnce.
    EXPECT_EQ(entry.info.written.nanoseconds, alone->written.nanoseconds) << entry.name;
    EXPECT_EQ(entry.info.hidden, alone->hidden) << entry.name;
    if (entry.name == "marked") {
      EXPECT_EQ(entry.info.hidden, attributes);
    }
  }
  // Unlike ListDirectory, ListEntries leaves out the dangling link because it has nothing to
  // inspect. It still lists the link to a folder.
  EXPECT_EQ(names, (std::vector<std::string>{".dot", "b.txt", "link-to-dir", "marked", "sub",
                                             kGbZhong + ".txt"}))
      << "sorted, the dangling link left out";
  EXPECT_TRUE(ListEntries(Path("missing")).empty());
  EXPECT_TRUE(ListEntries(Path("b.txt")).empty());
}

// One enumeration for a folder asked for: its files matching a pattern as
// ListDirectory finds them (a folder or a link to one is no match, a
// dangling link is), and only without any, its entries as ListEntries.
TEST_F(FilesTest, ScanFolderFindsMatchingFilesElseEveryEntry) {
  Write("b.txt", "bb");
  Write(".dot", "");
  MakeDir("sub");
  MakeDir("index.d");
  ASSERT_EQ(symlink(Path("sub").c_str(), Path("index.link").c_str()), 0);
  const auto names = [](const std::vector<FolderEntry>& entries) {
    std::vector<std::string> out;
    for (const FolderEntry& entry : entries) out.push_back(entry.name);
    return out;
  };

  // The folder "index.d" and the link "index.link" to a folder match the pattern, but neither
  // counts as a file. With no match, the scan falls back to every entry.
  FolderScan none = ScanFolder(root_ + "/", "index.*");
  EXPECT_TRUE(none.matching_files.empty());
  EXPECT_EQ(names(none.entries), names(ListEntries(root_ + "/")));
  for (std::size_t i = 0; i < none.entries.size(); ++i) {
    // Entries are compared position by position, which relies on both listings using the same
    // order.
    EXPECT_EQ(none.entries[i].info.size, ListEntries(root_ + "/")[i].info.size);
    EXPECT_EQ(none.entries[i].info.hidden, ListEntries(root_ + "/")[i].info.hidden);
  }

  Write("index.htm", "i");
  Write("index.html", "i");
  ASSERT_EQ(symlink(Path("gone").c_str(), Path("index.gone").c_str()), 0);
  FolderScan found = ScanFolder(root_ + "/", "index.*");
  // The dangling "index.gone" counts as a matching file, as in ListDirectory. Once any file
  // matches, no entries are gathered.
  EXPECT_EQ(found.matching_files, ListDirectory(root_ + "/", "index.*", EntryKind::kFiles));
  EXPECT_EQ(found.matching_files,
            (std::vector<std::string>{"index.gone", "index.htm", "index.html"}));
  EXPECT_TRUE(found.entries.empty()) << "no entry is looked at when a file matches";

  FolderScan missing = ScanFolder(Path("missing"), "*");
  EXPECT_TRUE(missing.matching_files.empty() && missing.entries.empty());
}

TEST_F(FilesTest, HiddenByNameByAttributeOrWhenMissing) {
  Write("plain", "");
  Write(".dot", "");
  MakeDir(".dotdir");
  Write("marked", "");
  Write("archive-only", "");
  Write("marked-with-nul", "");
  Write("garbage", "");
  // The attribute holds hex text: per the cases below, text with the 0x2 bit set means hidden,
  // while 0x20 alone does not.
  ASSERT_EQ(setxattr(Path("marked").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
  ASSERT_EQ(setxattr(Path("archive-only").c_str(), "user.DOSATTRIB", "0x20", 4, 0), 0);
  // Length 4 stores the NUL as part of the value, and the text before it must still be read as a
  // hex number.
  ASSERT_EQ(setxattr(Path("marked-with-nul").c_str(), "user.DOSATTRIB", "0x2\0", 4, 0), 0);
  // Text that is not a hex number leaves the file visible.
  ASSERT_EQ(setxattr(Path("garbage").c_str(), "user.DOSATTRIB", "hidden", 6, 0), 0);

  struct Case {
    std::string name;
    std::string path;
    bool hidden;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "plain file", .path = Path("plain"), .hidden = false},
      {.name = "dot file", .path = Path(".dot"), .hidden = true},
      {.name = "dot folder with trailing slash", .path = Path(".dotdir/"), .hidden = true},
      {.name = "hidden bit", .path = Path("marked"), .hidden = true},
      {.name = "hidden bit, text with nul", .path = Path("marked-with-nul"), .hidden = true},
      {.name = "archive bit only", .path = Path("archive-only"), .hidden = false},
      {.name = "attribute not of our form", .path = Path("garbage"), .hidden = false},
      {.name = "missing path", .path = Path("missing"), .hidden = true},
      {.name = "the folder itself", .path = root_ + "/.", .hidden = false},
      {.name = "the parent", .path = root_ + "/..", .hidden = false},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHidden(c.path), c.hidden) << c.name;
    // The one-query inspections of a listing and of a request agree (a
    // missing path has none).
    std::optional<EntryInfo> info = InspectEntry(c.path);
    // A missing path has no info, so it is counted as hidden here, which matches what IsHidden
    // says of it.
    EXPECT_EQ(info ? info->hidden : true, c.hidden) << c.name;
    std::optional<OpenedEntry> opened = OpenEntry(c.path);
    EXPECT_EQ(opened ? opened->info.hidden : true, c.hidden) << c.name;
  }
}

// The hidden bit is remembered by file once its status-change time is old
// enough to be trusted; every later write of the attribute changes that time
// and shows at the next look, whichever way the file is looked at.
TEST_F(FilesTest, ARememberedHiddenBitFollowsEveryChangeOfTheAttribute) {
  Write("a", "");
  Write("b", "");
  // b's attribute write comes after a's creation, so b holds the later status-change time, and
  // waiting on b covers a too.
  ASSERT_EQ(setxattr(Path("b").c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
  // Bounded wait until both status-change times lie over 2 s in the past.
  for (int i = 0; i < 100; ++i) {
    struct stat info {};
    ASSERT_EQ(stat(Path("b").c_str(), &info), 0);
    // Example: with a status-change time of 100 s, the loop ends once time() reaches 104. The 100
    // tries of 50 ms bound the wait at about 5 s.
    if (info.st_ctim.tv_sec + 3 < time(nullptr)) break;
    usleep(50'000);
  }
  const auto all_say = [&](const std::string& name, bool hidden, const char* when) {
    EXPECT_EQ(IsHidden(Path(name)), hidden) << name << " " << when;
    EXPECT_EQ(InspectEntry(Path(name))->hidden, hidden) << name << " " << when;
    EXPECT_EQ(OpenEntry(Path(name))->info.hidden, hidden) << name << " " << when;
  };
  all_say("a", false, "at first");
  all_say("b", true, "at first");
  // The second round of looks asks again once the first round has run, so answers kept from the
  // first look must still be right.
  all_say("a", false, "remembered");
  all_say("b", true, "remembered");
  // setxattr and removexattr both update the status-change time, so the changed bit must show at
  // the next look.
  ASSERT_EQ(setxattr(Path("a").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
  ASSERT_EQ(removexattr(Path("b").c_str(), "user.DOSATTRIB"), 0);
  all_say("a", true, "after setting the bit");
  all_say("b", false, "after removing the attribute");
  // 0x20 keeps only the archive bit, so a is visible again.
  ASSERT_TRUE(SetAttributes(Path("a"), 0x20));
  all_say("a", false, "after clearing the bit");
}

// A request's file is looked at once: its status and, for a readable
// regular file, the file itself, which keeps giving the bytes it had when
// the name is replaced afterwards.
TEST_F(FilesTest, OpenEntryGivesTheStatusAndOpensOnlyRegularFiles) {
  Write("f", "abc");
  MakeDir("d");
  std::optional<OpenedEntry> file = OpenEntry(Path("f"));
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->info.is_directory);
  EXPECT_EQ(file->info.size, 3);
  EXPECT_EQ(file->info.written.nanoseconds, LastWriteTime(Path("f"))->nanoseconds);
  ASSERT_TRUE(file->file.has_value());
  Write("f.new", "xyz!");
  // ReplaceFile swaps the name onto a new file, while the handle opened before still refers to the
  // old one.
  ASSERT_TRUE(ReplaceFile(Path("f.new"), Path("f")));
  char buffer[4] = {};
  // Four bytes are asked for and 3 come back, a short read at the end of the file.
  EXPECT_EQ(file->file->ReadAt(0, buffer, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  std::optional<OpenedEntry> dir = OpenEntry(Path("d"));
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->info.is_directory);
  // As with FileSize, a folder reports -1 and gets no opened file.
  EXPECT_EQ(dir->info.size, -1);
  EXPECT_FALSE(dir->file.has_value());
  EXPECT_FALSE(OpenEntry(Path("missing")).has_value());
  // A path that goes below a regular file fails the lookup, so no entry is returned.
  EXPECT_FALSE(OpenEntry(Path("f/below-a-file")).has_value());
}

TEST_F(FilesTest, InspectEntryGivesKindSizeAndTimeAtOnce) {
  Write("f", "abc");
  MakeDir("d");
  std::optional<EntryInfo> file = InspectEntry(Path("f"));
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(file->size, 3);
  EXPECT_EQ(file->written.seconds, LastWriteTime(Path("f"))->seconds);
  EXPECT_EQ(file->written.nanoseconds, LastWriteTime(Path("f"))->nanoseconds);
  std::optional<EntryInfo> dir = InspectEntry(Path("d"));
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->is_directory);
  EXPECT_EQ(dir->size, -1);
  EXPECT_FALSE(InspectEntry(Path("missing")).has_value());
}

TEST_F(FilesTest, ReadFileRangeEdges) {
  Write("digits", "0123456789");
  struct Case {
    std::string name;
    int64_t offset;
    int64_t length;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "head", .offset = 0, .length = 4, .expected = "0123"},
      {.name = "middle", .offset = 3, .length = 2, .expected = "34"},
      {.name = "cut at the end", .offset = 8, .length = 10, .expected = "89"},
      {.name = "exactly to the end", .offset = 6, .length = 4, .expected = "6789"},
      {.name = "huge length", .offset = 9, .length = INT64_MAX, .expected = "9"},
      {.name = "offset at the end", .offset = 10, .length = 1, .expected = ""},
      {.name = "offset past the end", .offset = 11, .length = 1, .expected = ""},
      {.name = "negative offset", .offset = -1, .length = 2, .expected = ""},
      {.name = "negative length", .offset = 2, .length = -1, .expected = ""},
      {.name = "zero length", .offset = 3, .length = 0, .expected = ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    // The huge-length case gives "9", so offset 9 plus INT64_MAX, which exceeds the int64 range,
    // must still end the read at the file's end. Negative or zero values give an empty string.
    EXPECT_EQ(ReadFileRange(Path("digits"), c.offset, c.length), c.expected) << c.name;
  }
  EXPECT_EQ(ReadFileRange(Path("missing"), 0, 1), "");
  Write("empty", "");
  EXPECT_EQ(ReadFileRange(Path("empty"), 0, 1), "");
  MakeDir("dir");
  // A missing file, an empty file and a folder all give an empty string, so "" does not tell them
  // apart.
  EXPECT_EQ(ReadFileRange(Path("dir"), 0, 1), "");
}

TEST_F(FilesTest, LargeSparseFileIsAddressedWith64BitOffsets) {
  const int64_t size = 5 * kGiB;
  const int64_t marker_at = 4 * kGiB + 10;
  ASSERT_TRUE(WriteFile(Path("big"), ""));
  // Extending a file by truncation leaves a hole, so on file systems that keep holes the 5 GiB
  // file takes almost no disk space.
  ASSERT_TRUE(TruncateFile(Path("big"), size));
  int fd = open(Path("big").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The marker sits at 4 GiB + 10 = 4294967306, beyond any 32-bit offset.
  ASSERT_EQ(pwrite(fd, "tail", 4, marker_at), 4);
  close(fd);

  EXPECT_EQ(FileSize(Path("big")), size);
  EXPECT_EQ(ReadFileRange(Path("big"), marker_at, 4), "tail");
  EXPECT_EQ(ReadFileRange(Path("big"), size - 2, 100), "\0\0"s);
  EXPECT_EQ(ReadFileRange(Path("big"), size, 1), "");

  auto file = ReadableFile::Open(Path("big"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size(), size);
  char buffer[8] = {};
  EXPECT_EQ(file->ReadAt(marker_at - 2, buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "\0\0tail"s);
  // ReadAt gives a short count near the end, 0 at the end and -1 for a negative offset.
  EXPECT_EQ(file->ReadAt(size - 1, buffer, 8), 1);
  EXPECT_EQ(file->ReadAt(size, buffer, 8), 0);
  EXPECT_EQ(file->ReadAt(-1, buffer, 8), -1);
}

TEST_F(FilesTest, ReadableFileSeesGrowthAndMoves) {
  Write("spool", "abc");
  auto file = ReadableFile::Open(Path("spool"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(AppendFile(Path("spool"), "def"));
  // Size is read from the open file at each call, so an append made after Open shows as 6.
  EXPECT_EQ(file->Size(), 6);
  ReadableFile moved = std::move(*file);
  // The moved-from object holds -1, so closing it cannot close the handle that now belongs to
  // moved.
  EXPECT_EQ(file->NativeHandle(), -1);
  char buffer[3];
  EXPECT_EQ(moved.ReadAt(3, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "def");
  EXPECT_FALSE(ReadableFile::Open(Path("missing")));
  MakeDir("dir");
  // A folder cannot be opened as a readable file.
  EXPECT_FALSE(ReadableFile::Open(Path("dir")));
}

// The looks run on a thread of their own: one that blocks (no writer ever
// comes) is freed by a writer the test opens after a bound that only a
// failing run reaches.
TEST_F(FilesTest, AFifoNeverBlocksAReader) {
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  // Opening a fifo for reading blocks until a writer comes, so the calls run on their own thread
  // and a hang shows as a timeout instead of a stuck test.
  auto looks = std::async(std::launch::async, [this] {
    EXPECT_FALSE(ReadFile(Path("pipe")));
    EXPECT_EQ(ReadFileRange(Path("pipe"), 0, 10), "");
    EXPECT_FALSE(ReadableFile::Open(Path("pipe")));
    std::optional<OpenedEntry> pipe = OpenEntry(Path("pipe"));
    ASSERT_TRUE(pipe.has_value());
    EXPECT_FALSE(pipe->file.has_value());
    // CopyFile must refuse the fifo without waiting for data.
    EXPECT_FALSE(CopyFile(Path("pipe"), Path("copy"), false));
  });
  if (looks.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a look at the fifo blocked";
    // A writer that comes and goes ends every wait of a reader.
    for (int i = 0;
         i < 100 && looks.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
         ++i) {
      // O_NONBLOCK makes the write open fail while no reader waits, so the loop simply tries again
      // each 100 ms until the blocked reader is freed.
      const int writer = open(Path("pipe").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
  }
  // get waits for the thread and passes on any exception it raised.
  looks.get();
}

TEST_F(FilesTest, ChinesePathsAreUtf8OnDiskAndGb18030InTheProgram) {
  const std::string folder = Path(kGbFolder);
  const std::string file = folder + "/" + kGbZhong + ".txt";
  ASSERT_TRUE(CreateDirectory(folder));
  ASSERT_TRUE(WriteFile(file, "content"));

  // On disk the folder and file names are the UTF-8 spellings.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/" + kUtf8Folder + "/\xe4\xb8\xad.txt"));
  EXPECT_EQ(NativePath(file), root_ + "/" + kUtf8Folder + "/\xe4\xb8\xad.txt");
  // ListDirectory converts names back, so the folder appears in its GB18030 spelling.
  EXPECT_EQ(ListDirectory(root_, "*", EntryKind::kDirectories),
            std::vector<std::string>{kGbFolder});
  std::vector<std::string> names = ListDirectory(folder, "*", EntryKind::kFiles);
  ASSERT_EQ(names.size(), 1u);
  // A listed name joins back into a path the layer can read, so the conversion round-trips.
  EXPECT_EQ(ReadFile(folder + "/" + names[0]).value_or(""), "content");
  EXPECT_TRUE(MoveFile(file, folder + "/moved.txt"));
  // By now the folder holds moved.txt, so the removal deletes a non-empty tree.
  EXPECT_TRUE(RemoveDirectoryTree(folder));
  EXPECT_FALSE(PathExists(folder));
}

TEST(NativePathTest, AsciiIsUnchanged) {
  EXPECT_EQ(NativePath("/srv/site/index.html"), "/srv/site/index.html");
  // An empty path converts to an empty path.
  EXPECT_EQ(NativePath(""), "");
}

}  // namespace
}  // namespace zelmor::platform
