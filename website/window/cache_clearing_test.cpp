/*
 * Tests the rounding and label arithmetic, then runs the worker against real spool folders in a
 * temporary directory. The fixture runs the clearing on the test thread and records every state
 * shown. Its `on_show` hook can call Stop at an exact state, which makes cancellation
 * deterministic. The last test uses Start and checks that the states arrive on another thread.
 */
#include "website/window/cache_clearing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/find_entries.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/window/texts.h"

namespace zelmor::window {
namespace {

struct RoundCase {
  int64_t numerator;
  int64_t denominator;
  int64_t rounded;
};

// The cases near 0.5 pin the rule that an exact half rounds up, and the 9ths match the percentages
// and positions used in the later tests.
TEST(ClearingArithmeticTest, RoundsHalvesAwayFromZero) {
  // clang-format off
  const std::vector<RoundCase> cases = {
      {0, 1024, 0},
      {511, 1024, 0},
      {512, 1024, 1},      // 0.5
      {1000, 1024, 1},     // 0.98
      {1536, 1024, 2},     // 1.5
      {1600, 1024, 2},     // 1.56
      {2560, 1024, 3},     // 2.5: away from zero, not to even
      {600, 9, 67},        // 66.67
      {60000, 9, 6667},    // 6666.67
      {450, 9, 50},
  };
  // clang-format on
  for (const RoundCase& c : cases)
    EXPECT_EQ(RoundedQuotient(c.numerator, c.denominator), c.rounded)
        << c.numerator << " / " << c.denominator;
}

TEST(ClearingArithmeticTest, LabelTexts) {
  EXPECT_EQ(CountsText(0, 9), "0 / 9 (0 %)");
  EXPECT_EQ(CountsText(6, 9), "6 / 9 (67 %)");
  EXPECT_EQ(CountsText(9, 9), "9 / 9 (100 %)");
  EXPECT_EQ(CountsText(0, 0), "0 / 0 (0 %)");
  EXPECT_EQ(ProgressPosition(6, 9), 6667);
  EXPECT_EQ(ProgressPosition(9, 9), kClearingRange);
  EXPECT_EQ(ProgressPosition(0, 0), 0);
  EXPECT_EQ(FreedText(1000), "1 KB");
  EXPECT_EQ(FreedText(1600), "2 KB");
  EXPECT_EQ(FreedTotalText(1600), "2 KB (1600 B)");
  EXPECT_EQ(FreedTotalText(0), "0 KB (0 B)");
}

// Each test gets a fresh temporary directory; Customers is not created until a test makes spools.
class CacheClearingTest : public ::testing::Test {
 protected:
  std::string Customers() const { return dir_.File("Customers"); }

  // Spool folders 1..`folders` under Customers, each holding `files` files
  // of `size` bytes.
  void MakeSpools(int folders, int files, std::size_t size) {
    platform::CreateDirectory(Customers());
    for (int f = 1; f <= folders; ++f) {
      std::string folder = Customers() + "/" + std::to_string(f);
      platform::CreateDirectory(folder);
      for (int i = 0; i < files; ++i)
        platform::WriteFile(folder + "/Data." + std::to_string(i) + ".tmp", std::string(size, 'x'));
    }
  }

  // Runs the clearing on this thread; `on_show` sees every state shown.
  void Run(const std::function<void(CacheClearing&, const ClearingState&)>& on_show = nullptr) {
    clearing_.Run([&](const ClearingState& state) {
      // Stop called from `on_show` runs on the worker's own thread, between two steps of Run.
      shown_.push_back(state);
      if (on_show) on_show(clearing_, state);
    });
  }

  // The states shown right after `counts` was first reached.
  const ClearingState* ShownWith(const std::string& counts) const {
    // The first match is the state right after that count was set. The pointer goes into shown_
    // and is only valid until the next Run appends to it.
    for (const ClearingState& state : shown_)
      if (state.counts == counts) return &state;
    return nullptr;
  }

  std::size_t FindEntries(platform::EntryKind kind) const {
    return FindEntriesRecursive(Customers(), "", kind).size();
  }
  std::size_t EntriesLeft() const {
    return FindEntries(platform::EntryKind::kFiles) +
           FindEntries(platform::EntryKind::kDirectories);
  }

  zelmor::testing::TempDir dir_;
  // Declared after dir_, so the temporary directory exists when Customers() is called here;
  // members are initialized in declaration order.
  CacheClearing clearing_{Customers()};
  std::vector<ClearingState> shown_;
};

TEST_F(CacheClearingTest, OpensAboutToStart) {
  ClearingState opening = OpeningClearingState();
  EXPECT_EQ(opening.phase, text::kClearingStarting);
  EXPECT_EQ(opening.counts, "");
  EXPECT_EQ(opening.path, "");
  EXPECT_EQ(opening.freed, "0 KB");
  EXPECT_EQ(opening.position, 0);
  EXPECT_EQ(opening.button, text::kCancelButton);
}

// Three folders of two files each make 6 files plus 3 folders, 9 entries in all.
TEST_F(CacheClearingTest, ThreeSpoolsOfTwoFilesCountNineEntries) {
  MakeSpools(3, 2, 10);
  Run();
  ASSERT_GE(shown_.size(), 2u);
  // Searching: label 1 still says the clearing is about to start.
  EXPECT_EQ(shown_[0].phase, text::kClearingStarting);
  EXPECT_EQ(shown_[0].counts, text::kClearingSearching);
  EXPECT_EQ(shown_[1].phase, text::kClearingDeleting);
  EXPECT_EQ(shown_[1].counts, "0 / 9 (0 %)");

  // The count reaches 6 right after the sixth and last file is deleted, while its path is still
  // shown, before the folder phase starts.
  const ClearingState* sixth = ShownWith("6 / 9 (67 %)");
  ASSERT_NE(sixth, nullptr);
  EXPECT_EQ(sixth->position, 6667);
  EXPECT_EQ(sixth->path, Customers() + "/3/Data.1.tmp");  // the last file

  const ClearingState& last = shown_.back();
  EXPECT_EQ(last.counts, "9 / 9 (100 %)");
  EXPECT_EQ(last.position, kClearingRange);
  EXPECT_EQ(last.phase, text::kClearingDone);
  EXPECT_EQ(last.path, "");
  EXPECT_EQ(last.button, text::kCloseButton);
  EXPECT_TRUE(last.done);
  EXPECT_FALSE(clearing_.running());
  // Customers itself stays, empty.
  EXPECT_TRUE(platform::IsDirectory(Customers()));
  // Customers itself is not among the searched entries, so only its contents go.
  EXPECT_EQ(EntriesLeft(), 0u);
}

TEST_F(CacheClearingTest, FreedAmountCountsEachDeletedFile) {
  platform::CreateDirectory(Customers());
  platform::CreateDirectory(Customers() + "/1");
  platform::WriteFile(Customers() + "/1/a", std::string(1000, 'a'));
  platform::WriteFile(Customers() + "/1/b", std::string(600, 'b'));
  Run();
  std::vector<std::string> freed;
  for (const ClearingState& state : shown_)
    if (freed.empty() || freed.back() != state.freed) freed.push_back(state.freed);
  EXPECT_EQ(freed, (std::vector<std::string>{"0 KB", "1 KB", "2 KB", "2 KB (1600 B)"}));
  EXPECT_EQ(shown_.back().freed, "2 KB (1600 B)");
}

TEST_F(CacheClearingTest, AFileThatCannotBeDeletedIsNotCounted) {
  MakeSpools(1, 2, 2048);
  std::string kept = Customers() + "/1/Data.0.tmp";
  // Two files of 2048 bytes and one folder make 3 entries. Only one file goes, so 2048 bytes are
  // freed; the count still advances for the kept file.
  ASSERT_TRUE(platform::SetAttributes(kept, 1));  // read-only: the delete is refused
  Run();
  const ClearingState* files_done = ShownWith("2 / 3 (67 %)");
  ASSERT_NE(files_done, nullptr);
  EXPECT_EQ(files_done->freed, "2 KB");
  EXPECT_EQ(shown_.back().freed, "2 KB (2048 B)");
  EXPECT_EQ(shown_.back().counts, "3 / 3 (100 %)");
  // Its folder goes in the folder phase, with whatever is still in it.
  EXPECT_EQ(EntriesLeft(), 0u);
}

// Stop is called on the state after the third file is deleted. The next show sees stopped_ and Run
// returns, leaving 3 files and all 3 folders.
TEST_F(CacheClearingTest, CancelDuringTheFilePhaseDeletesNothingMore) {
  MakeSpools(3, 2, 10);
  Run([](CacheClearing& clearing, const ClearingState& state) {
    if (state.counts == "3 / 9 (33 %)") clearing.Stop();
  });
  EXPECT_EQ(shown_.back().counts, "3 / 9 (33 %)");
  EXPECT_FALSE(clearing_.running());
  EXPECT_EQ(FindEntries(platform::EntryKind::kFiles), 3u);
  EXPECT_EQ(FindEntries(platform::EntryKind::kDirectories), 3u);
  // Stopped for good: a second run deletes nothing either.
  Run();
  EXPECT_EQ(EntriesLeft(), 6u);
}

TEST_F(CacheClearingTest, CancelWhileAFileIsAboutToGoKeepsIt) {
  MakeSpools(1, 2, 10);
  // The click comes while the first file's path is shown, before its delete.
  Run([](CacheClearing& clearing, const ClearingState& state) {
    // The first state with a path is shown before that file's delete. After Stop, UnlessStopped
    // refuses the delete, so both files remain.
    if (!state.path.empty()) clearing.Stop();
  });
  EXPECT_EQ(FindEntries(platform::EntryKind::kFiles), 2u);
}

// No Customers folder is made here: the run ends at 0 of 0 with position 0, and the run does not
// create the folder.
TEST_F(CacheClearingTest, MissingCustomersEndsAtZeroOfZero) {
  Run();
  const ClearingState& last = shown_.back();
  EXPECT_EQ(last.counts, "0 / 0 (0 %)");
  EXPECT_EQ(last.freed, "0 KB (0 B)");
  EXPECT_EQ(last.position, 0);
  EXPECT_EQ(last.phase, text::kClearingDone);
  EXPECT_FALSE(platform::PathExists(Customers()));
}

TEST_F(CacheClearingTest, StartRunsOnAThreadOfItsOwn) {
  // Two folders of three files make 6 files plus 2 folders, 8 entries.
  MakeSpools(2, 3, 10);
  auto clearing = std::make_shared<CacheClearing>(Customers());
  std::mutex lock;
  std::vector<ClearingState> shown;
  std::thread::id caller = std::this_thread::get_id();
  // Starts true and is ANDed on every show, so a single call on the test thread makes it false for
  // good.
  bool other_thread = true;
  CacheClearing::Start(clearing, [&](const ClearingState& state) {
    std::lock_guard<std::mutex> hold(lock);
    other_thread = other_thread && std::this_thread::get_id() != caller;
    shown.push_back(state);
  });
  // Polls up to 2000 times, every 5 ms (about 10 seconds), taking the lock that the worker's
  // callback also takes.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!shown.empty() && shown.back().done) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shown.back().done);
  EXPECT_EQ(shown.back().counts, "8 / 8 (100 %)");
  EXPECT_TRUE(other_thread);
  // The worker clears running_ before its last show, so this holds once `done` has been seen.
  EXPECT_FALSE(clearing->running());
}

}  // namespace
}  // namespace zelmor::window
