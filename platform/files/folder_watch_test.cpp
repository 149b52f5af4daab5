/*
 * Checks that each kind of edit to a watched folder or its watched file shows up in the very next
 * Collect, under the expected watch number and name, and only once. WatchedFolder gives each test
 * a fresh temporary folder holding a.ini, with one watch on the folder and one on the file. Holds
 * looks for one exact kind, watch and name in a batch, so other changes queued by the same edit do
 * not fail a case.
 */
#include "platform/files/folder_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

using Kind = FolderWatch::ChangeKind;

// A watched folder holding one watched file, a.ini.
struct WatchedFolder {
  bool Start() {
    watch = FolderWatch::Create();
    // a.ini is written before either watch exists, so its creation is never queued;
    // NothingQueuedGivesNothing depends on that order.
    if (!watch || !dir.ok() || !WriteFile(File(), "[S]\nk=1\n")) return false;
    folder = watch->WatchFolder(dir.path());
    file = watch->WatchFile(File());
    // False when either watch failed, so a test without notification stops at its ASSERT instead
    // of comparing against -1.
    return folder >= 0 && file >= 0;
  }
  std::string File(const std::string& name = "a.ini") const { return dir.File(name); }
  std::vector<FolderWatch::Change> Collect() {
    std::vector<FolderWatch::Change> changes;
    watch->Collect(changes);
    return changes;
  }

  testing::TempDir dir;
  std::unique_ptr<FolderWatch> watch;
  int folder = -1;
  int file = -1;
};

// The empty default matches every kind but kEntry, because Classify fills the name only for
// kEntry.
bool Holds(const std::vector<FolderWatch::Change>& changes, Kind kind, int watch,
           const std::string& name = "") {
  for (const FolderWatch::Change& change : changes)
    if (change.kind == kind && change.watch == watch && change.name == name) return true;
  return false;
}

TEST(FolderWatch, NothingQueuedGivesNothing) {
  WatchedFolder w;
  ASSERT_TRUE(w.Start());
  EXPECT_TRUE(w.Collect().empty());
  ReadFile(w.File());
  EXPECT_TRUE(w.Collect().empty()) << "reading is no change";
}

TEST(FolderWatch, EachEditIsCollectedAtOnce) {
  struct EditCase {
    const char* name;
    std::function<void(WatchedFolder&)> edit;
    Kind kind;
    bool on_folder;     // else on the file's own watch
    const char* entry;  // the name reported with kEntry
  };
  // clang-format off
  const std::vector<EditCase> cases = {
      {"another file created", [](auto& w) { ASSERT_TRUE(WriteFile(w.File("b.ini"), "x")); }, Kind::kEntry, true, "b.ini"},
      {"written", [](auto& w) { ASSERT_TRUE(AppendFile(w.File(), "x")); }, Kind::kContent, false, ""},
      {"emptied", [](auto& w) { ASSERT_TRUE(TruncateFile(w.File(), 0)); }, Kind::kContent, false, ""},
      {"renamed over", [](auto& w) { ASSERT_TRUE(WriteFile(w.File("new"), "y")); ASSERT_TRUE(ReplaceFile(w.File("new"), w.File())); }, Kind::kEntry, true, "a.ini"},
      {"renamed over, the old file", [](auto& w) { ASSERT_TRUE(WriteFile(w.File("new"), "y")); ASSERT_TRUE(ReplaceFile(w.File("new"), w.File())); }, Kind::kContent, false, ""},
      {"deleted", [](auto& w) { ASSERT_TRUE(DeleteFile(w.File())); }, Kind::kEntry, true, "a.ini"},
      {"deleted, its watch", [](auto& w) { ASSERT_TRUE(DeleteFile(w.File())); }, Kind::kEnded, false, ""},
      {"folder removed", [](auto& w) { ASSERT_TRUE(RemoveDirectoryTree(w.dir.path())); }, Kind::kGone, true, ""},
      {"folder removed, its watch", [](auto& w) { ASSERT_TRUE(RemoveDirectoryTree(w.dir.path())); }, Kind::kEnded, true, ""},
  };
  // clang-format on
  for (const EditCase& c : cases) {
    // Each case builds its own folder, because several cases delete the file or the whole folder.
    WatchedFolder w;
    ASSERT_TRUE(w.Start()) << c.name;
    c.edit(w);
    const std::vector<FolderWatch::Change> changes = w.Collect();
    EXPECT_TRUE(Holds(changes, c.kind, c.on_folder ? w.folder : w.file, c.entry)) << c.name;
    // A second Collect that is empty shows the first one drained the queue; a change reported
    // twice would fail here.
    EXPECT_TRUE(w.Collect().empty()) << c.name << ": collected once";
  }
}

TEST(FolderWatch, MissingFilesAndLinksAreNotWatched) {
  WatchedFolder w;
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(w.watch->WatchFile(w.File("missing.ini")), FolderWatch::kMissing);
  // The relative target is resolved from the link's own folder, so the link points at the watched
  // a.ini; WatchFile still refuses it after lstat.
  ASSERT_EQ(symlink("a.ini", w.File("link.ini").c_str()), 0);
  EXPECT_EQ(w.watch->WatchFile(w.File("link.ini")), FolderWatch::kUnwatchable);
  EXPECT_EQ(w.watch->WatchFolder(w.File("missing")), FolderWatch::kUnwatchable);
  // inotify hands back the existing watch descriptor when the same file is added again.
  EXPECT_EQ(w.watch->WatchFile(w.File()), w.file) << "the same file, the same watch";
}

TEST(FolderWatch, UnwatchEndsTheWatch) {
  WatchedFolder w;
  ASSERT_TRUE(w.Start());
  w.watch->Unwatch(w.file);
  ASSERT_TRUE(AppendFile(w.File(), "x"));
  const std::vector<FolderWatch::Change> changes = w.Collect();
  EXPECT_TRUE(Holds(changes, Kind::kEnded, w.file));
  // After Unwatch the append must not be reported, only the kEnded that Unwatch queues.
  EXPECT_FALSE(Holds(changes, Kind::kContent, w.file));
}

}  // namespace
}  // namespace zelmor::platform
