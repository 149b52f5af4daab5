/*
 * Tests the handler library cache with a fake loader that logs every load and unload. The tests
 * cover reuse by exact path, eviction in load order, failed loads, leases that block eviction and
 * concurrent calls. Each FakeLibrary hands itself out as the address of every export, so a test
 * can call Run through a lease, and the library's destructor can see whether it was unloaded in
 * the middle of a call.
 */
#include "website/extensions/library_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelmor {
namespace {

// A record of what the fake loader did, shared with the libraries it made.
struct LoaderLog {
  std::mutex mutex;
  std::vector<std::string> loads;
  std::vector<std::string> unloads;
  std::set<std::string> missing_files;  // loads of these fail
  std::atomic<int> in_calls{0};         // calls running right now, all libraries
  // Set by any FakeLibrary destroyed while its running_ count is nonzero; atomic because evictions
  // run on whichever test thread triggered them.
  std::atomic<bool> unloaded_while_called{false};
};

// A library with exports "f" and "g"; it notices being unloaded while one
// of its functions runs.
class FakeLibrary final : public CachedLibrary {
 public:
  FakeLibrary(std::string path, LoaderLog& log) : path_(std::move(path)), log_(log) {}
  ~FakeLibrary() override {
    // Nonzero means some thread is between the increment and decrement in Run of this very library
    // while it is being unloaded.
    if (running_.load() != 0) log_.unloaded_while_called = true;
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.unloads.push_back(path_);
  }
  void* Find(std::string_view name, std::string& error) const override {
    // Both exports resolve to the library object itself, so a lease's function() can be cast back
    // to FakeLibrary* and Run called through it.
    if (name == "f" || name == "g") return const_cast<FakeLibrary*>(this);
    error = "undefined symbol: " + std::string(name);
    return nullptr;
  }
  // What a call into the library does.
  void Run() {
    ++running_;
    std::this_thread::yield();
    --running_;
  }

 private:
  std::string path_;
  LoaderLog& log_;
  std::atomic<int> running_{0};
};

class LibraryCacheTest : public ::testing::Test {
 protected:
  LibraryLoader Loader() {
    // Every attempt is logged, failed ones too, so tests can count loads; a path in missing_files
    // fails with a message containing "cannot open".
    return [this](std::string_view path, std::string& error) -> std::unique_ptr<CachedLibrary> {
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.loads.emplace_back(path);
      if (log_.missing_files.count(std::string(path))) {
        error = std::string(path) + ": cannot open shared object file";
        return nullptr;
      }
      return std::make_unique<FakeLibrary>(std::string(path), log_);
    };
  }

  // Selects "f" of `path` and lets the lease go at once.
  static bool Use(LibraryCache& cache, const std::string& path) {
    // The Selection is a temporary, so its lease ends with this expression and the library is idle
    // again when Use returns.
    return static_cast<bool>(cache.Select(path, "f").lease);
  }

  static std::string Lib(int n) { return "/dll/lib" + std::to_string(n) + ".so"; }

  LoaderLog log_;
};

// Two selects of "f" and one of "g" on one path cause a single load; the path differing only in
// letter case is loaded separately.
TEST_F(LibraryCacheTest, HeldLibraryIsReusedOnlyForItsExactPath) {
  LibraryCache cache(Loader());
  ASSERT_TRUE(Use(cache, "/dll/Upload.so"));
  ASSERT_TRUE(Use(cache, "/dll/Upload.so"));
  EXPECT_TRUE(static_cast<bool>(cache.Select("/dll/Upload.so", "g").lease));
  EXPECT_EQ(log_.loads, (std::vector<std::string>{"/dll/Upload.so"}));
  // Another file where letter case counts: its own code, not the held one's.
  ASSERT_TRUE(Use(cache, "/dll/upload.so"));
  EXPECT_EQ(log_.loads, (std::vector<std::string>{"/dll/Upload.so", "/dll/upload.so"}));
}

TEST_F(LibraryCacheTest, TwentyFirstLibraryUnloadsTheFirstLoaded) {
  LibraryCache cache(Loader());
  for (int n = 1; n <= 20; ++n) ASSERT_TRUE(Use(cache, Lib(n)));
  ASSERT_TRUE(Use(cache, Lib(1)));  // reuse does not renew: order stays that of loading
  EXPECT_TRUE(log_.unloads.empty());
  // The 21st path needs room, and lib1 goes although it was used last, leaving lib2 to lib21, 20
  // entries.
  ASSERT_TRUE(Use(cache, Lib(21)));
  EXPECT_EQ(log_.unloads, (std::vector<std::string>{Lib(1)}));
  EXPECT_EQ(cache.HeldPaths().size(), LibraryCache::kCapacity);
  EXPECT_EQ(cache.HeldPaths().front(), Lib(2));
  EXPECT_EQ(cache.HeldPaths().back(), Lib(21));
}

TEST_F(LibraryCacheTest, FailedLoadsStillMakeRoomButAreNotHeld) {
  struct Case {
    std::string name;
    std::string path;
    std::string export_name;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "missing file", .path = "/dll/missing.so", .export_name = "f",
       .error_part = "cannot open"},
      {.name = "missing export", .path = "/dll/other.so", .export_name = "nope",
       .error_part = "undefined symbol: nope"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture log serves both cases, and the previous iteration's cache logged the unload of
    // its held library when destroyed, so the vectors are cleared first.
    LoaderLog& log = log_;
    log.loads.clear();
    log.unloads.clear();
    log.missing_files = {"/dll/missing.so"};
    // With capacity 2 and lib1 and lib2 held, the third path evicts lib1 before its load is tried;
    // the failed or export-less library is then not added, leaving only lib2.
    LibraryCache cache(Loader(), 2);
    ASSERT_TRUE(Use(cache, Lib(1)));
    ASSERT_TRUE(Use(cache, Lib(2)));
    LibraryCache::Selection selection = cache.Select(c.path, c.export_name);
    EXPECT_FALSE(selection.lease);
    EXPECT_NE(selection.error.find(c.error_part), std::string::npos) << selection.error;
    EXPECT_EQ(cache.HeldPaths(), (std::vector<std::string>{Lib(2)}));
    EXPECT_EQ(log.unloads.front(), Lib(1));
  }
}

TEST_F(LibraryCacheTest, MissingExportOfAHeldLibraryKeepsItHeld) {
  LibraryCache cache(Loader());
  ASSERT_TRUE(Use(cache, Lib(1)));
  LibraryCache::Selection selection = cache.Select(Lib(1), "nope");
  EXPECT_FALSE(selection.lease);
  EXPECT_EQ(selection.error, "undefined symbol: nope");
  EXPECT_EQ(cache.HeldPaths(), (std::vector<std::string>{Lib(1)}));
  EXPECT_TRUE(log_.unloads.empty());
}

TEST_F(LibraryCacheTest, LibraryInUseIsPassedOverByEviction) {
  LibraryCache cache(Loader(), 3);
  LibraryCache::Selection first = cache.Select(Lib(1), "f");
  ASSERT_TRUE(first.lease);
  ASSERT_TRUE(Use(cache, Lib(2)));
  ASSERT_TRUE(Use(cache, Lib(3)));

  ASSERT_TRUE(Use(cache, Lib(4)));  // lib1 is busy: lib2 goes instead
  EXPECT_EQ(log_.unloads, (std::vector<std::string>{Lib(2)}));

  // Replacing the lease with an empty one releases lib1, so the next load evicts it as the oldest
  // idle entry, leaving lib3, lib4 and lib5.
  first.lease = LibraryCache::Lease();  // the call returns
  ASSERT_TRUE(Use(cache, Lib(5)));
  EXPECT_EQ(log_.unloads, (std::vector<std::string>{Lib(2), Lib(1)}));
}

TEST_F(LibraryCacheTest, AllInUseSkipsEvictionUntilLeasesEnd) {
  LibraryCache cache(Loader(), 2);
  std::vector<LibraryCache::Selection> busy;
  busy.push_back(cache.Select(Lib(1), "f"));
  busy.push_back(cache.Select(Lib(2), "f"));
  busy.push_back(cache.Select(Lib(3), "f"));
  for (const auto& selection : busy) ASSERT_TRUE(selection.lease);
  EXPECT_TRUE(log_.unloads.empty());
  EXPECT_EQ(cache.HeldPaths().size(), 3u);

  busy.clear();
  // From 3 held with capacity 2, room for one more means unloading idle entries oldest first down
  // to 1: lib1, then lib2, after which lib4 joins lib3.
  ASSERT_TRUE(Use(cache, Lib(4)));  // back under the limit, oldest first
  EXPECT_EQ(log_.unloads, (std::vector<std::string>{Lib(1), Lib(2)}));
  EXPECT_EQ(cache.HeldPaths(), (std::vector<std::string>{Lib(3), Lib(4)}));
}

TEST_F(LibraryCacheTest, ConcurrentCallsNeverRunInAnUnloadedLibrary) {
  // Three times as many libraries as places, so eviction runs all the time.
  constexpr int kLibraries = 9;
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 3000;
  LibraryCache cache(Loader(), 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      // Seeding by thread index fixes each thread's sequence of paths; only the interleaving
      // varies between runs.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kCallsPerThread; ++i) {
        LibraryCache::Selection selection =
            cache.Select(Lib(static_cast<int>(random() % kLibraries)), "f");
        if (selection.lease) static_cast<FakeLibrary*>(selection.lease.function())->Run();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(log_.unloaded_while_called.load());
  // Unloads must have happened, otherwise the check above would pass without eviction ever racing
  // a call.
  EXPECT_GT(log_.unloads.size(), 0u);
}

}  // namespace
}  // namespace zelmor
