/*
 * Tests GzipFileSlices on a real file in a temporary directory with a 1 MiB cache, gunzipping each
 * result to compare it with the text. Also tests CompressedBodyCache directly for eviction order,
 * key replacement, the quarter-budget limit and use from several threads. Passing a `now` 60
 * seconds after the file's write time makes each write settled, so stores show up in Entries and
 * Hits.
 */
#include "website/response/compressed_body_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/response/test_gunzip.h"

namespace zelmor {
namespace {

class GzipFileSlicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Writes the page and returns a time well after its last write.
  int64_t WritePage(std::string_view content) {
    path_ = dir_.Write("page.txt", content);
    // Sixty seconds is well past kRecentWriteSeconds, so a call with this time may store.
    return platform::LastWriteTime(path_)->seconds + 60;
  }
  // Rewrites the page until its last-write time differs from before
  // (times advance in clock ticks); bounded to about a second.
  int64_t RewritePage(std::string_view content) {
    const platform::FileTime before = *platform::LastWriteTime(path_);
    // Up to 200 writes with 5 ms pauses; both time parts are compared, since a change may show
    // only in nanoseconds.
    for (int attempt = 0; attempt < 200; ++attempt) {
      platform::WriteFile(path_, content);
      const platform::FileTime now = *platform::LastWriteTime(path_);
      if (now.seconds != before.seconds || now.nanoseconds != before.nanoseconds)
        return now.seconds + 60;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "last-write time did not change";
    return 0;
  }
  std::vector<FileSlice> Whole(std::string_view content) const {
    // One slice covering the whole content.
    return {{0, static_cast<int64_t>(content.size())}};
  }

  testing::TempDir dir_;
  std::string path_;
  CompressedBodyCache cache_{1 << 20};
};

TEST_F(GzipFileSlicesTest, SecondRequestIsServedFromTheCacheWithTheSameBytes) {
  const std::string text(10000, 'a');
  const int64_t later = WritePage(text);
  // The first call misses and stores: one entry, no hits.
  const std::string first = GzipFileSlices(cache_, path_, Whole(text), later);
  EXPECT_EQ(testing::Gunzip(first), text);
  EXPECT_EQ(cache_.Entries(), 1u);
  EXPECT_EQ(cache_.Hits(), 0u);

  // The second call returns the same bytes from the cache and counts one hit.
  EXPECT_EQ(GzipFileSlices(cache_, path_, Whole(text), later), first);
  EXPECT_EQ(cache_.Hits(), 1u);
}

// Given the file static resolution opened, the version and the bytes are
// that file's, even once the name is replaced; the replacement is a new
// version of its own.
TEST_F(GzipFileSlicesTest, AnOpenedFileIsCompressedAsItWasResolved) {
  const std::string old_text(10000, 'o');
  const int64_t later = WritePage(old_text);
  std::optional<platform::OpenedEntry> resolved = platform::OpenEntry(path_);
  ASSERT_TRUE(resolved && resolved->file);
  const OpenedFile opened{.info = &resolved->info, .file = &*resolved->file};
  const std::string first = GzipFileSlices(cache_, path_, Whole(old_text), later, opened);
  EXPECT_EQ(testing::Gunzip(first), old_text);
  EXPECT_EQ(GzipFileSlices(cache_, path_, Whole(old_text), later, opened), first);
  EXPECT_EQ(cache_.Hits(), 1u);

  const std::string new_text(10001, 'n');  // another size: written within the same clock tick
  dir_.Write("page.new", new_text);
  ASSERT_TRUE(platform::ReplaceFile(dir_.File("page.new"), path_));
  // The slice list {0, 5000} is a new key, so this misses and reads the old open file, giving old
  // bytes. It is not stored, because the path now reports the new size.
  EXPECT_EQ(testing::Gunzip(GzipFileSlices(cache_, path_, {{0, 5000}}, later, opened)),
            old_text.substr(0, 5000));
  std::optional<platform::OpenedEntry> replaced = platform::OpenEntry(path_);
  ASSERT_TRUE(replaced && replaced->file);
  // New opened info means a new identity and a read of the new content.
  EXPECT_EQ(testing::Gunzip(GzipFileSlices(cache_, path_, Whole(new_text), later,
                                           {.info = &replaced->info, .file = &*replaced->file})),
            new_text);
}

TEST_F(GzipFileSlicesTest, ChangedFileOfTheSameSizeIsCompressedAgain) {
  const std::string old_text(10000, 'a');
  const std::string new_text(10000, 'b');
  const int64_t later = WritePage(old_text);
  GzipFileSlices(cache_, path_, Whole(old_text), later);

  // Same size, but a new write time gives a new key, so Hits stays 0.
  const int64_t after_edit = RewritePage(new_text);
  EXPECT_EQ(testing::Gunzip(GzipFileSlices(cache_, path_, Whole(new_text), after_edit)), new_text);
  EXPECT_EQ(cache_.Hits(), 0u);
}

TEST_F(GzipFileSlicesTest, EachSliceListIsItsOwnEntry) {
  const std::string text = "0123456789abcdefghij";
  const int64_t later = WritePage(text);
  const std::vector<FileSlice> head = {{0, 4}};
  const std::vector<FileSlice> two = {{0, 2}, {10, 3}};
  EXPECT_EQ(testing::Gunzip(GzipFileSlices(cache_, path_, head, later)), "0123");
  // Offsets 0+2 and 10+3 give "01" and "abc" under a key of their own.
  EXPECT_EQ(testing::Gunzip(GzipFileSlices(cache_, path_, two, later)), "01abc");
  EXPECT_EQ(cache_.Entries(), 2u);
  EXPECT_EQ(cache_.Hits(), 0u);
}

TEST_F(GzipFileSlicesTest, RecentlyWrittenFileIsNotStored) {
  const std::string text(5000, 'r');
  // `now` equal to the write second is not settled; adding kRecentWriteSeconds passes the <= test,
  // so the second call stores.
  const int64_t written = WritePage(text) - 60;
  EXPECT_EQ(testing::Gunzip(GzipFileSlices(cache_, path_, Whole(text), written)), text);
  EXPECT_EQ(cache_.Entries(), 0u);
  GzipFileSlices(cache_, path_, Whole(text), written + kRecentWriteSeconds);
  EXPECT_EQ(cache_.Entries(), 1u);
}

TEST_F(GzipFileSlicesTest, MissingFileGivesNothing) {
  // No identity for a missing file, so nothing is read or stored.
  EXPECT_EQ(GzipFileSlices(cache_, dir_.File("none.txt"), {{0, 10}}, 1 << 30), "");
  EXPECT_EQ(cache_.Entries(), 0u);
}

TEST_F(GzipFileSlicesTest, SlicesBeyondAShrunkFileGiveNothing) {
  const int64_t later = WritePage("short");
  // The file holds 5 bytes but the slice asks for 5000; the short read gives an empty result,
  // which is not stored.
  EXPECT_EQ(GzipFileSlices(cache_, path_, {{0, 5000}}, later), "");
  EXPECT_EQ(cache_.Entries(), 0u);
}

TEST(CompressedBodyCacheTest, OldestEntryGoesFirstAndAHitRefreshes) {
  // Each entry costs its key, its bytes and a fixed overhead; four fit.
  constexpr size_t kBudget = 4 * 1200;
  CompressedBodyCache cache(kBudget);
  const std::string bytes(1000, 'x');
  for (const char* key : {"a", "b", "c", "d"}) cache.Store(key, bytes);
  ASSERT_EQ(cache.Entries(), 4u);
  ASSERT_NE(cache.Find("a"), nullptr);  // "b" is now the oldest
  // Storing "e" pushes the total past the budget and evicts the oldest, "b".
  cache.Store("e", bytes);
  EXPECT_EQ(cache.Entries(), 4u);
  EXPECT_EQ(cache.Find("b"), nullptr);
  for (const char* key : {"a", "c", "d", "e"}) EXPECT_NE(cache.Find(key), nullptr) << key;
  EXPECT_LE(cache.Bytes(), kBudget);
}

TEST(CompressedBodyCacheTest, ReplacingAKeyKeepsOneEntry) {
  CompressedBodyCache cache(100000);
  cache.Store("k", "one");
  const size_t bytes = cache.Bytes();
  // Same key and same length, so the cost and the count stay as before.
  cache.Store("k", "two");
  EXPECT_EQ(cache.Entries(), 1u);
  EXPECT_EQ(cache.Bytes(), bytes);
  EXPECT_EQ(*cache.Find("k"), "two");
}

TEST(CompressedBodyCacheTest, EntryOverAQuarterOfTheBudgetIsNotStored) {
  // The cap is 10000. "large" costs 5 + 10001 + 128 and is refused; "small" costs 1133 and is
  // kept.
  CompressedBodyCache cache(40000);
  cache.Store("small", std::string(1000, 's'));
  cache.Store("large", std::string(10001, 'l'));
  EXPECT_EQ(cache.Find("large"), nullptr);
  EXPECT_NE(cache.Find("small"), nullptr);
}

TEST(CompressedBodyCacheTest, ConcurrentUseStaysWithinBudget) {
  // An entry costs about 1130 here, so at most 17 fit in 20000 (18 would need 20340).
  CompressedBodyCache cache(20000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // 50 keys cycled through a cache of 17 entries never hit by
        // themselves; each key is asked for again right after, so hits
        // come whatever the threads' interleaving.
        const std::string key = std::to_string((i * 7 + t) % 50);
        for (int ask = 0; ask < 2; ++ask) {
          if (auto found = cache.Find(key)) {
            EXPECT_EQ(found->size(), 1000u);
          } else {
            cache.Store(key, std::string(1000, 'c'));
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Eviction under concurrent Store calls still never leaves the total above the budget.
  EXPECT_LE(cache.Bytes(), 20000u);
  EXPECT_GT(cache.Hits(), 0u);
}

}  // namespace
}  // namespace zelmor
